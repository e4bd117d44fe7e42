// The decoder's error values.
#pragma once

#include "core/kit/error.h"

namespace qz::cstar {

// "EOF": more bytes are needed (or, inside a body, a field runs past its end).
const core::Error& ErrEOF();
// "unexpected EOF": a frame or block ended short where no more bytes can come.
const core::Error& ErrUnexpectedEOF();
// "corrupt frame": the frame cannot be used.
const core::Error& ErrCorruptFrame();
// "invalid payload": a field inside a body holds a value outside its range.
const core::Error& ErrInvalidPayload();

inline bool IsEOF(const core::Error& e) { return e.Text() == "EOF"; }

}  // namespace qz::cstar
