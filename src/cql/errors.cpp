/*
 * Holds the decoder's fixed errors, each built on its accessor's first call and shared by
 * reference afterwards.
 */
#include "cql/errors.h"

namespace qz::cstar {

const core::Error& ErrEOF() {
  // IsEOF compares against this exact text, so both must change together.
  static const core::Error e("EOF");
  return e;
}
const core::Error& ErrUnexpectedEOF() {
  static const core::Error e("unexpected EOF");
  return e;
}
const core::Error& ErrCorruptFrame() {
  static const core::Error e("corrupt frame");
  return e;
}
const core::Error& ErrInvalidPayload() {
  static const core::Error e("invalid payload");
  return e;
}

}  // namespace qz::cstar
