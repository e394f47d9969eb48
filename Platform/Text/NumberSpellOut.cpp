#include "Platform/Text/NumberSpellOut.hpp"

#include "Platform/Text/Text.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace platform::text {

namespace {

/// The one spell-out formatter of the process. ICU documents formatting on a
/// const formatter as thread-safe only for some formatter kinds, so calls are
/// serialised: a spell-out takes microseconds.
struct SpellOutFormatter {
  std::mutex lock;
  std::unique_ptr<icu::RuleBasedNumberFormat> format;

  SpellOutFormatter() {
    UErrorCode status = U_ZERO_ERROR;
    format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
      format.reset();
      return;
    }
    format->setMaximumFractionDigits(0);
    format->setRoundingMode(icu::NumberFormat::kRoundDown);
  }
};

SpellOutFormatter& spellOutFormatter() {
  static SpellOutFormatter formatter;
  return formatter;
}

}  // namespace

std::optional<std::string> spellOutCardinal(std::int64_t value) {
  SpellOutFormatter& formatter = spellOutFormatter();
  if (!formatter.format) {
    return std::nullopt;
  }
  icu::UnicodeString words;
  {
    std::lock_guard hold(formatter.lock);
    formatter.format->format(value, words);
  }
  if (words.isEmpty()) {
    return std::nullopt;
  }
  return fromUtf16(std::u16string_view(words.getBuffer(), static_cast<std::size_t>(words.length())));
}

}  // namespace platform::text
