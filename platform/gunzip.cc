#include "platform/gunzip.h"

#include <zlib.h>

#include <new>

namespace platform {

struct GzipDecoder::State {
  z_stream z{};
  bool started = false;      // some input has come
  bool member_done = false;  // the input so far ends at a member's end
  bool failed = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: expect a gzip wrapper, not a zlib one.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

GzipDecoder::~GzipDecoder() { inflateEnd(&state_->z); }

GzipDecoder::Result GzipDecoder::Feed(std::string_view input, std::string& out,
                                      std::size_t max_out) {
  State& s = *state_;
  if (s.failed) return Result::kInvalid;
  if (input.empty()) return Result::kOk;
  s.started = true;
  z_stream& z = s.z;
  // zlib takes a non-const pointer but does not write through next_in.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char buffer[16384];
  bool output_full = false;
  // Go on while input is left, or while the last call filled the buffer: then
  // inflate may hold more output even with all input taken.
  while (z.avail_in > 0 || output_full) {
    if (s.member_done) {
      if (z.avail_in == 0) break;
      // Another member follows the one that just ended.
      inflateReset(&z);
      s.member_done = false;
    }
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof buffer - z.avail_out;
    output_full = z.avail_out == 0;
    std::size_t room = out.size() < max_out ? max_out - out.size() : 0;
    if (produced > room) {
      out.append(reinterpret_cast<const char*>(buffer), room);
      s.failed = true;
      return Result::kTooLarge;
    }
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (rc == Z_STREAM_END) {
      s.member_done = true;
      output_full = false;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible: everything given has been taken.
      break;
    } else if (rc != Z_OK) {
      s.failed = true;
      return Result::kInvalid;
    }
  }
  // avail_in is 0 here; drop the pointer into the caller's buffer.
  z.next_in = nullptr;
  return Result::kOk;
}

bool GzipDecoder::AtEnd() const {
  return !state_->failed && (!state_->started || state_->member_done);
}

}  // namespace platform
