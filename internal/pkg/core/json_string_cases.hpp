// For tests only: awkward texts for the JSON string writer, with the literal
// it writes for each and the text that a strict JSON reader gets back from
// that literal. Shared by the tests of every writer that uses it.
#pragma once

#include <string>
#include <vector>

namespace velkor::core::testing {

struct AwkwardText {
  const char* name;
  std::string bytes;      // the text given to the writer
  std::string literal;    // what the writer writes, quotes included
  std::string read_back;  // what a reader gets from the literal
};

// U+FFFD in UTF-8: what each invalid sequence reads back as.
#define VELKOR_FFFD "\xEF\xBF\xBD"

inline const std::vector<AwkwardText>& AwkwardTexts() {
  static const std::vector<AwkwardText> cases = {
      {"empty", "", R"("")", ""},
      {"plain", "plain text", R"("plain text")", "plain text"},
      {"quote, backslash, slash", R"(q " b \ s /)", R"("q \" b \\ s /")", R"(q " b \ s /)"},
      {"markup", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")",
       "<a href='x'>&amp;</a>"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"other controls and DEL", "\x01\x1b\x1f\x7f", "\"\\u0001\\u001b\\u001f\x7f\"",
       "\x01\x1b\x1f\x7f"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
      {"line and paragraph separators", "line\xE2\x80\xA8para\xE2\x80\xA9",
       R"("line\u2028para\u2029")", "line\xE2\x80\xA8para\xE2\x80\xA9"},
      {"next to the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid multi-byte", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 " VELKOR_FFFD,
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 " VELKOR_FFFD "\"",
       "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 " VELKOR_FFFD},
      {"bytes that begin nothing", "bad\xFF\xFEUA", "\"bad" VELKOR_FFFD VELKOR_FFFD "UA\"",
       "bad" VELKOR_FFFD VELKOR_FFFD "UA"},
      {"lone continuation bytes", "\x80x\xBF", "\"" VELKOR_FFFD "x" VELKOR_FFFD "\"",
       VELKOR_FFFD "x" VELKOR_FFFD},
      {"overlong slash", "\xC0\xAF", "\"" VELKOR_FFFD VELKOR_FFFD "\"", VELKOR_FFFD VELKOR_FFFD},
      {"overlong three bytes", "\xE0\x80\xAF", "\"" VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD "\"",
       VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD},
      {"surrogate in UTF-8", "\xED\xA0\x80", "\"" VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD "\"",
       VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD},
      {"last before the surrogates", "\xED\x9F\xBF", "\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xF5",
       "\"" VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD "\"",
       VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD VELKOR_FFFD},
      {"cut short", "cut \xE2\x82", "\"cut " VELKOR_FFFD "\"", "cut " VELKOR_FFFD},
      {"cut short four bytes", "\xF0\x9F\x98", "\"" VELKOR_FFFD "\"", VELKOR_FFFD},
      {"broken start before a separator", "\xE2\x80\xE2\x80\xA8", "\"" VELKOR_FFFD "\\u2028\"",
       VELKOR_FFFD "\xE2\x80\xA8"},
      {"quote after a broken start", "\xC3\"", "\"" VELKOR_FFFD "\\\"\"", VELKOR_FFFD "\""},
  };
  return cases;
}

#undef VELKOR_FFFD

}  // namespace velkor::core::testing
