#include "Sonavek/ASR/CTC/ARPALanguageModel.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace sonavek {

namespace {

const AppLogger& arpaLogger() {
  static const AppLogger instance("ARPALanguageModel");
  return instance;
}

/// Words are keys in NFC, so that canonically equivalent spellings meet.
std::string key(std::string_view word) {
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  return ascii ? std::string(word) : platform::text::nfc(word);
}

struct Line {
  std::string text;
  /// False when the line's bytes are not UTF-8; `text` then holds them raw.
  bool valid = true;
};

/// Lines of a file read in fixed chunks, so that the whole file is never
/// held in memory at once.
class ARPALineReader {
 public:
  static constexpr std::size_t chunkSize = 65536;

  static std::optional<ARPALineReader> open(const std::filesystem::path& path) {
    // Only a regular file: a FIFO would block, a device may never end.
    // Opening does not wait (no blocking open on a FIFO without a writer).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    return ARPALineReader(fd, path);
  }

  ARPALineReader(ARPALineReader&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)),
        start_(other.start_), eof_(other.eof_) {}
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;
  ARPALineReader& operator=(ARPALineReader&&) = delete;
  ~ARPALineReader() {
    if (fd_ >= 0) ::close(fd_);  // an error on closing changes nothing for the reader
  }

  /// The next line, trimmed of white space and line breaks; absent at the end.
  std::optional<Line> readLine() {
    while (true) {
      const auto newline = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end(), '\n');
      if (newline != buffer_.end()) {
        const std::string_view raw(buffer_.data() + start_, static_cast<std::size_t>(newline - buffer_.begin()) - start_);
        Line line = decoded(raw);
        start_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
        return line;
      }
      if (eof_) {
        if (start_ == buffer_.size()) return std::nullopt;
        Line line = decoded(std::string_view(buffer_.data() + start_, buffer_.size() - start_));
        buffer_.clear();
        start_ = 0;
        return line;
      }
      fill();
    }
  }

 private:
  ARPALineReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  static Line decoded(std::string_view raw) {
    if (!platform::text::isValidUtf8(raw)) return {std::string(raw), false};
    return {platform::text::trimmed(raw), true};
  }

  void fill() {
    // Drop the lines already returned before growing the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + chunkSize);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + old, chunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      buffer_.resize(old);
      throw platform::SystemError::fromErrno(err, path_.string());
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

std::vector<std::string_view> tabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

/// Lines that were skipped, reported once when the load ends: a file of
/// millions of bad lines must not write millions of log lines.
struct SkippedLines {
  std::size_t malformed = 0;
  std::string firstMalformed;
  /// Lines of the bigram section with fewer than three fields whose second
  /// field holds a blank: the two words joined by a space, not a TAB.
  std::size_t spaceJoinedBigrams = 0;

  void addMalformed(std::string_view line) {
    if (malformed++ == 0) firstMalformed = platform::text::sanitizedUtf8(line);
  }

  void report() const {
    if (malformed == 1) arpaLogger().warning("Skipping malformed ARPA line: " + firstMalformed);
    if (malformed > 1) {
      arpaLogger().warning("Skipped " + std::to_string(malformed) + " malformed ARPA lines, the first: " +
                           firstMalformed);
    }
    if (spaceJoinedBigrams > 0) {
      arpaLogger().warning("Skipped " + std::to_string(spaceJoinedBigrams) +
                           " ARPA bigram line(s) whose words are separated by a space; this reader takes the "
                           "probability, the two words and the back-off as TAB-separated fields");
    }
  }
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

ARPAError ARPAError::cannotOpen(const std::string& path) {
  return ARPAError("cannotOpen", "Cannot open ARPA file: " + path, {platform::diag::quoted(path)});
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
  auto reader = ARPALineReader::open(path);
  if (!reader) throw ARPAError::cannotOpen(path.string());

  ARPALanguageModel model;
  std::string section;
  SkippedLines skipped;
  while (const auto line = reader->readLine()) {
    // Bytes that are not UTF-8 spoil one line, not the rest of the file.
    if (!line->valid) {
      skipped.addMalformed(line->text);
      continue;
    }
    const std::string& text = line->text;
    if (text.empty() || startsWith(text, "\\data\\")) continue;
    if (text == "\\end\\") break;
    if (text.front() == '\\') {
      section = text;
      continue;
    }
    if (startsWith(text, "ngram ")) continue;

    const auto fields = tabFields(text);
    const auto value = platform::numtext::parseFloat(fields[0]);
    if (!value) {
      skipped.addMalformed(text);
      continue;
    }
    const float logProb = *value * log10ToNat;
    auto backoffAt = [&](std::size_t index) {
      if (fields.size() <= index) return 0.0f;
      const auto b = platform::numtext::parseFloat(fields[index]);
      return b ? *b * log10ToNat : 0.0f;
    };
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[key(fields[1])] = Entry{logProb, backoffAt(2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.bigrams[key(fields[1])][key(fields[2])] = Entry{logProb, backoffAt(3)};
    } else if (section == "\\2-grams:" && fields.size() == 2 && fields[1].find(' ') != std::string_view::npos) {
      ++skipped.spaceJoinedBigrams;
    }
  }
  skipped.report();
  return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  const std::string w = key(word);
  std::optional<std::string> history;
  if (prev) history = key(*prev);
  if (history) {
    if (const auto h = bigrams.find(*history); h != bigrams.end()) {
      if (const auto entry = h->second.find(w); entry != h->second.end()) return entry->second.logProb;
    }
  }
  float backoff = 0.0f;
  if (history) {
    if (const auto entry = unigrams.find(*history); entry != unigrams.end()) backoff = entry->second.backoff;
  }
  const auto entry = unigrams.find(w);
  return backoff + (entry != unigrams.end() ? entry->second.logProb : unkLogProb);
}

}  // namespace sonavek
