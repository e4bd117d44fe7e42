// Helpers of the agent's in-process tests: the process log captured in memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.h"

namespace qz::agenttest {

class MemorySink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(line);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Sends the process log to memory while it lives (level INFO unless given).
class LogCapture {
 public:
  explicit LogCapture(int level = log::INFO) : sink_(std::make_shared<MemorySink>()) {
    old_ = log::rawLineWriter().Destination();
    oldFlags_ = log::rawLineWriter().Flags();
    oldLevel_ = log::CurrentLevel();
    log::UseSink(sink_, 0);
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::UseSink(old_, oldFlags_);
    log::SetLevel(oldLevel_);
  }
  std::string Text() const { return sink_->Text(); }
  size_t Count(const std::string& part) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<log::Sink> old_;
  int oldFlags_ = 0;
  int oldLevel_ = 0;
};

}  // namespace qz::agenttest
