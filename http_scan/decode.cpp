#include "http_scan/decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvel {
namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

struct DetectorCloser {
  void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};
using Detector = std::unique_ptr<UCharsetDetector, DetectorCloser>;

std::string_view trim_blanks(std::string_view text) {
  return trim_any(text, kBlanks);
}

// What the Content-Type header says about the body's charset.
struct ContentType {
  std::string_view media_type;              // "type/subtype", blanks trimmed
  std::optional<std::string_view> charset;  // the first charset parameter, unquoted
};

std::string_view unquote(std::string_view value) {
  // Servers write both quote kinds, and sometimes only one of a pair.
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  if (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  if (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return trim_blanks(value);
}

ContentType parse_content_type(std::string_view header) {
  ContentType result;
  std::size_t semicolon = header.find(';');
  result.media_type = trim_blanks(header.substr(0, semicolon));
  while (semicolon != std::string_view::npos) {
    header.remove_prefix(semicolon + 1);
    semicolon = header.find(';');
    const std::string_view parameter = header.substr(0, semicolon);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (equals_ignoring_ascii_case(trim_blanks(parameter.substr(0, equals)), "charset")) {
      result.charset = unquote(trim_blanks(parameter.substr(equals + 1)));
      break;
    }
  }
  return result;
}

bool is_json(std::string_view media_type) {
  return equals_ignoring_ascii_case(media_type, "application/json") ||
         (media_type.find('/') != std::string_view::npos &&
          ends_with_ignoring_ascii_case(media_type, "+json"));
}

// Charset names come from the server. ICU would also read converter options after a
// comma and look for a data file by the name, so only plain names reach it.
bool is_plain_charset_name(std::string_view name) {
  constexpr std::string_view punctuation = "-_.:+()";
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [&](char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c) || punctuation.find(c) != std::string_view::npos;
  });
}

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Widened buffers are kept for the next body up to this size; a rare huge page does
// not hold its memory for the rest of the scan.
constexpr std::size_t kKeptBuffer = std::size_t{16} << 20;

// ICU's own substitution writes U+001A for a bad single byte in some charsets; the text
// should show U+FFFD for every bad byte sequence, whatever the charset.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  const UChar replacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

std::string decode_with(UConverter* source, const std::string& body) {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source, replace_with_fffd, nullptr, nullptr, nullptr, &status);
  Converter target(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return utf8::replace_invalid(body);

  // Two bytes of a CJK charset become three in UTF-8: room for that to start with, and
  // more when a charset needs it.
  std::string text(body.size() + body.size() / 2 + 16, '\0');
  std::size_t written = 0;
  const char* in = body.data();
  const char* const in_end = in + body.size();
  UChar pivot[4096];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  for (bool reset = true;; reset = false) {
    char* out = text.data() + written;
    status = U_ZERO_ERROR;
    ucnv_convertEx(target.get(), source, &out, text.data() + text.size(), &in, in_end, pivot,
                   &pivot_source, &pivot_target, pivot + std::size(pivot), reset, true, &status);
    written = static_cast<std::size_t>(out - text.data());
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    text.resize(text.size() * 2);
  }
  // The callback leaves nothing that can fail; should ICU still report an error, the
  // text so far is all it produced.
  text.resize(written);
  return text;
}

// ICU's statistical recognizers look at the first 8 KiB only; the multi-byte ones would
// scan the whole body at tens of nanoseconds a byte, so they see the same part.
constexpr std::size_t kDetectionSample = 8192;

// The charset ICU's detector guesses for `body`, or empty when it has no guess.
std::string detect_charset(std::string_view body) {
  UErrorCode status = U_ZERO_ERROR;
  Detector detector(ucsdet_open(&status));
  const auto length = static_cast<int32_t>(std::min(body.size(), kDetectionSample));
  ucsdet_setText(detector.get(), body.data(), length, &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || match == nullptr) return {};
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || name == nullptr) return {};
  std::string charset = name;
  // The EBCDIC Arabic and Hebrew guesses carry the text direction ("IBM420_rtl"),
  // which no converter is named for; the bytes are plain IBM420 or IBM424.
  if (charset.ends_with("_rtl") || charset.ends_with("_ltr")) charset.resize(charset.size() - 4);
  return charset;
}

// An ASCII body without zero bytes or escapes is ASCII text in whatever the detector
// could guess: UTF-16 and UTF-32 need zero bytes, ISO-2022 escapes, EBCDIC text high
// bytes. Valid UTF-8 beyond ASCII it rates UTF-8 with top confidence all but always, so
// its milliseconds are spared for that too.
bool reads_as_utf8(std::string_view body) {
  return body.find('\0') == std::string_view::npos && body.find('\x1B') == std::string_view::npos &&
         utf8::is_valid(body);
}

}  // namespace

PageText BodyDecoder::keep(std::string text, bool latin1) {
  kept_ = std::move(text);
  return {kept_, latin1};
}

std::string_view BodyDecoder::widen(std::string_view latin1) {
  const std::size_t ascii = utf8::ascii_prefix_length(latin1);
  if (ascii == latin1.size()) return latin1;
  const std::size_t room = 2 * latin1.size() + 1;
  if (room > widened_capacity_ || (widened_capacity_ > kKeptBuffer && room <= kKeptBuffer)) {
    widened_.reset();  // the old buffer goes before the new one comes
    widened_ = std::make_unique_for_overwrite<char[]>(room);
    widened_capacity_ = room;
  }
  std::memcpy(widened_.get(), latin1.data(), ascii);
  const char* end = utf8::widen_latin1(latin1.substr(ascii), widened_.get() + ascii);
  return {widened_.get(), static_cast<std::size_t>(end - widened_.get())};
}

PageText BodyDecoder::decode_as(std::string body, const std::string& charset) {
  if (!is_plain_charset_name(charset)) return keep(utf8::replace_invalid(std::move(body)));
  Converter converter = open_converter(charset);
  if (!converter) return keep(utf8::replace_invalid(std::move(body)));
  UErrorCode status = U_ZERO_ERROR;
  const std::string_view canonical = ucnv_getName(converter.get(), &status);
  if (canonical == "UTF-8") return keep(utf8::replace_invalid(std::move(body)));
  if (canonical == "ISO-8859-1") return keep(std::move(body), /*latin1=*/true);
  return keep(decode_with(converter.get(), body));
}

PageText BodyDecoder::decode_page(std::string body, std::string_view content_type) {
  if (body.empty()) return {};
  const ContentType type = parse_content_type(content_type);
  if (type.charset) return decode_as(std::move(body), std::string(*type.charset));
  if (starts_with_ignoring_ascii_case(type.media_type, "text/")) {
    return keep(std::move(body), /*latin1=*/true);
  }
  if (is_json(type.media_type)) return keep(utf8::replace_invalid(std::move(body)));
  if (reads_as_utf8(body)) return keep(std::move(body));
  const std::string charset = detect_charset(body);
  return decode_as(std::move(body), charset);
}

std::string_view BodyDecoder::decode(std::string body, std::string_view content_type) {
  const PageText page = decode_page(std::move(body), content_type);
  return page.latin1 ? widen(page.text) : page.text;
}

std::string decode_body(std::string body, std::string_view content_type) {
  return std::string(BodyDecoder().decode(std::move(body), content_type));
}

}  // namespace quorvel
