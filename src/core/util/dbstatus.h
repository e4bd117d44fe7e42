// Liveness check-point of the monitored database: traffic was seen within 15 seconds.
#pragma once

namespace qz::dbstatus {

inline constexpr double kAliveThresholdSeconds = 15;

// Records now (process clock, monotonic) as the last check-point.
void SetCheckPoint();
// True when fewer than 15 seconds passed since the last check-point; false before the first.
bool IsAlive();

}  // namespace qz::dbstatus
