#include "http_scan/decode.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using namespace std::string_literals;

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

struct Case {
  std::string_view content_type;
  std::string body;
  std::string text;
};

void expect_decodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("Content-Type \"" + std::string(c.content_type) + "\", body \"" + c.body + "\"");
    EXPECT_EQ(decode_body(c.body, c.content_type), c.text);
  }
}

// `text` (UTF-8) encoded in `charset` by ICU: long bodies for the detector.
std::string encode(const char* charset, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::string bytes(text.size() * 4, '\0');
  const int32_t length =
      ucnv_convert(charset, "UTF-8", bytes.data(), static_cast<int32_t>(bytes.size()), text.data(),
                   static_cast<int32_t>(text.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

// What ICU's own UTF-8 converter makes of `bytes`.
std::string icu_utf8(UConverter* utf8, const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string units(bytes.size() + 1, u'\0');
  const int32_t length = ucnv_toUChars(utf8, units.data(), static_cast<int32_t>(units.size()),
                                       bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  std::string text(units.size() * 3 + 1, '\0');
  const int32_t text_length = ucnv_fromUChars(utf8, text.data(), static_cast<int32_t>(text.size()),
                                              units.data(), length, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  text.resize(static_cast<std::size_t>(text_length));
  return text;
}

TEST(DecodeBody, TakesTheCharsetParameterFirst) {
  expect_decodes({
      {"text/html; charset=windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"text/html;charset=\"KOI8-R\"", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"text/html ; CharSet = 'utf-8' ", "caf\xC3\xA9", "café"},
      {"text/html; charset=\"utf-8", "caf\xC3\xA9", "café"},
      {"text/plain; format=flowed; CHARSET=Shift_JIS", "\x82\xA0", "あ"},
      {"text/html; charset=utf-8; charset=iso-8859-1", "caf\xC3\xA9", "café"},
      {"image/svg+xml; charset=iso-8859-1", "caf\xE9", "café"},
      {"application/json; charset=latin1", "caf\xE9", "café"},
  });
}

TEST(DecodeBody, ReadsTextTypesWithoutCharsetAsLatin1) {
  expect_decodes({
      {"text/html", "caf\xE9 \xFF", "café ÿ"},
      {"TEXT/CSS", "caf\xC3\xA9", "cafÃ©"},
      {" text/plain ; format=flowed", "\xA0\xE9", "\u00A0é"},
      {"text/html; charset", "caf\xE9", "café"},
      {"text/html", "plain ASCII", "plain ASCII"},
      {"text/html", "\xE0 la fa\xE7on d'un \xE9l\xE8ve, voil\xE0 tout",
       "à la façon d'un élève, voilà tout"},
  });
}

TEST(DecodeBody, ReadsJsonTypesWithoutCharsetAsUtf8) {
  expect_decodes({
      {"application/json", "{\"caf\xC3\xA9\":1}", "{\"café\":1}"},
      {"Application/JSON; v=2", "caf\xC3\xA9", "café"},
      {"application/ld+json", "caf\xC3\xA9", "café"},
      // Detection would take these bytes for Latin-1 or the like; JSON says UTF-8.
      {"application/json", "caf\xE9 \xE9t\xE9", "caf\uFFFD \uFFFDt\uFFFD"},
  });
}

TEST(DecodeBody, FallsBackToUtf8WithoutAConverter) {
  expect_decodes({
      {"text/html; charset=x-no-such-charset", "caf\xC3\xA9 \xFF", "café \uFFFD"},
      {"text/html; charset=", "caf\xC3\xA9 \xFF", "café \uFFFD"},
      {"text/html; charset=\"\"", "caf\xC3\xA9", "café"},
      // ICU would read converter options after the comma; no server means those.
      {"text/html; charset=iso-8859-1,swaplfnl", "caf\xE9", "caf\uFFFD"},
  });
}

TEST(DecodeBody, ReplacesInvalidBytesWithFffd) {
  expect_decodes({
      // Single-byte charsets: unassigned bytes.
      {"text/html; charset=us-ascii", "caf\xE9", "caf\uFFFD"},
      {"text/html; charset=ISO-8859-8", "a\xA1z", "a\uFFFDz"},
      {"text/html; charset=windows-1255", "a\xD9z", "a\uFFFDz"},
      // Not one of them: ICU's windows-1252, like browsers, reads 0x81 as a C1 control.
      {"text/html; charset=windows-1252", "a\x81z", "a\u0081z"},
      // Multi-byte charsets, where ICU would substitute U+001A for a lone bad byte.
      {"text/html; charset=Shift_JIS", "a\x80z", "a\uFFFDz"},
      {"text/html; charset=Shift_JIS", "\x82\x20\x82\xA0", "\uFFFD あ"},
      {"text/html; charset=Shift_JIS", "\x82\xA0\x82", "あ\uFFFD"},
      {"text/html; charset=EUC-JP", "a\xFFz", "a\uFFFDz"},
      {"text/html; charset=GBK", "\xC4\xE3\x81\x30", "你\uFFFD0"},
      {"text/html; charset=GBK", "\xC4\xE3\xC4", "你\uFFFD"},
      // UTF-8: one U+FFFD per maximal subpart.
      {"text/html; charset=utf-8", "a\xE2\x82z", "a\uFFFDz"},
      {"text/html; charset=utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"text/html; charset=utf-8", "\xC0\xAF\xF5", "\uFFFD\uFFFD\uFFFD"},
      {"text/html; charset=utf-8", "\xF0\x80\x80\xF4\x90", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"text/html; charset=utf-8", "a\xF1\x80\x80", "a\uFFFD"},
      {"application/json", "<p>0123456789</p>\xC3\xA9\xFF<p>0123456789</p>",
       "<p>0123456789</p>é\uFFFD<p>0123456789</p>"},
  });
}

TEST(DecodeBody, DecodesUtf16) {
  expect_decodes({
      {"text/html; charset=utf-16", "\xFF\xFEh\0i\0"s, "hi"},
      {"text/html; charset=utf-16", "\xFE\xFF\0h\0i"s, "hi"},
      {"text/html; charset=UTF-16", "\0h\0i"s, "hi"},
      {"text/html; charset=utf-16le", "\x3D\xD8\x00\xDE"s, "\U0001F600"},
      {"text/html; charset=utf-16le", "h\0i"s, "h\uFFFD"},
      {"text/html; charset=utf-16le", "\x00\xD8h\0"s, "\uFFFDh"},
  });
}

TEST(DecodeBody, GivesEmptyTextForEmptyBody) {
  for (const std::string_view type : {"", "text/html", "application/json", "image/png",
                                      "text/html; charset=utf-16", "text/html; charset=x-none"}) {
    EXPECT_EQ(decode_body("", type), "") << type;
  }
}

TEST(DecodeBody, DetectsTheCharsetOtherwise) {
  const std::string japanese =
      "<html><body><p>吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
      "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。"
      "吾輩はここで始めて人間というものを見た。</p></body></html>";
  const std::string russian =
      "<html><body><p>Все счастливые семьи похожи друг на друга, каждая несчастливая "
      "семья несчастлива по-своему. Все смешалось в доме Облонских. Жена узнала, что муж "
      "был в связи с бывшею в их доме француженкою-гувернанткой.</p></body></html>";
  const std::string korean =
      "<html><body><p>대한민국은 민주공화국이다. 대한민국의 주권은 국민에게 있고, 모든 "
      "권력은 국민으로부터 나온다. 대한민국의 국민이 되는 요건은 법률로 정한다.</p></body></html>";
  const std::string ascii = "<a href=\"/next\">next</a>";
  std::string utf16_ascii;  // no byte-order mark: only the zero bytes tell
  for (const char c : ascii) utf16_ascii += {c, '\0'};
  expect_decodes({
      {"", encode("Shift_JIS", japanese), japanese},
      {"application/octet-stream", encode("windows-1251", russian), russian},
      {"application/xhtml+xml", encode("EUC-KR", korean), korean},
      {"", japanese, japanese},
      {"image/png", ascii, ascii},
      {"", utf16_ascii, ascii},
      // Nothing the detector can name: UTF-8 then.
      {"", "\xFF", "\uFFFD"},
      {"application/octet-stream", "\x81\x81\x81", "\uFFFD\uFFFD\uFFFD"},
  });
}

TEST(DecodeBody, ReturnsTextThatNeedsNoChangeWithoutCopying) {
  const std::string ascii(100000, 'a');
  std::string utf8;
  while (utf8.size() < 100000) utf8 += "ünïcödé ";
  for (const auto& [type, body] : std::vector<std::pair<std::string_view, std::string>>{
           {"text/html; charset=utf-8", utf8},
           {"application/json", utf8},
           {"", utf8},
           {"text/html", ascii},
           {"text/html; charset=iso-8859-1", ascii},
           {"", ascii}}) {
    std::string moved = body;
    const char* const bytes = moved.data();
    BodyDecoder decoder;
    const std::string_view text = decoder.decode(std::move(moved), type);
    EXPECT_EQ(text, body) << type;
    EXPECT_EQ(text.data(), bytes) << type;
  }
}

TEST(DecodeBody, OneDecoderForManyBodiesGivesWhatAFreshOneGives) {
  // Long and short, widened and kept, one after the other: what one body leaves in the
  // decoder must not show in the next.
  const std::string latin1_long = std::string(40000, 'a') + "\xE9t\xE9" + std::string(40000, 'z');
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"text/html", latin1_long},
      {"text/html", "caf\xE9"},
      {"text/html", "plain"},
      {"text/plain; charset=windows-1252", "\x80\x93"},
      {"text/html", "\xFF"},
      {"", ""},
      {"text/html", latin1_long.substr(0, 100) + "\xA0"},
  };
  BodyDecoder decoder;
  for (const auto& [type, body] : bodies) {
    EXPECT_EQ(decoder.decode(body, type), decode_body(body, type)) << type;
  }
}

// Every string of up to four bytes drawn from the edges of UTF-8's byte ranges decodes
// as ICU's UTF-8 converter decodes it.
TEST(DecodeBody, ReplacesInvalidUtf8AsIcuDoes) {
  constexpr unsigned char kEdges[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                      0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  constexpr std::size_t kCount = std::size(kEdges);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterCloser> utf8(ucnv_open("UTF-8", &status));
  ASSERT_TRUE(U_SUCCESS(status));
  std::size_t mismatches = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kCount;
    for (std::size_t n = 0; n < combinations && mismatches < 10; ++n) {
      std::string bytes;
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kCount) {
        bytes += static_cast<char>(kEdges[rest % kCount]);
      }
      // Alone, so that a sequence may be cut off by the end, and amid ASCII runs long
      // enough for the word-at-a-time scan.
      for (const std::string& body : {bytes, "<a href=" + bytes + "\">here</a>"}) {
        const std::string expected = icu_utf8(utf8.get(), body);
        const std::string text = decode_body(body, "application/json");
        if (text != expected) {
          ++mismatches;
          ADD_FAILURE() << "bytes " << testing::PrintToString(body) << " gave "
                        << testing::PrintToString(text) << ", ICU "
                        << testing::PrintToString(expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
