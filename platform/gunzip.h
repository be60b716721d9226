// Undoing the gzip content coding of a reply body as its bytes arrive.
#ifndef VELNOR_PLATFORM_GUNZIP_H_
#define VELNOR_PLATFORM_GUNZIP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

/// An incremental gzip decoder. Several members in a row decode to their
/// outputs joined; bytes after a member that do not start another member are
/// invalid data.
class GzipDecoder {
 public:
  enum class Result {
    kOk,        ///< All of the input was taken.
    kInvalid,   ///< The input is not gzip data, or fails its checks.
    kTooLarge,  ///< The output would grow past the given limit.
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Decodes |input| and appends what it yields to |out|, which is never made
  /// longer than |max_out| bytes (on kTooLarge it holds exactly that many).
  /// After anything other than kOk the decoder takes no more input.
  Result Feed(std::string_view input, std::string& out, std::size_t max_out);

  /// True when no input came at all, or the input so far ends exactly at the
  /// end of a member. False means the stream broke off.
  bool AtEnd() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // VELNOR_PLATFORM_GUNZIP_H_
