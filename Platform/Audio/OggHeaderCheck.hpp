#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::audio {

/// libsndfile keeps the Vorbis codec set-up it allocated (about 6 KB) when an
/// Ogg Vorbis file's header packets do not parse, so every such file opened
/// would leak it. This check parses those headers itself, with libvorbis and
/// releasing everything, for files libsndfile would open as Ogg (those that
/// start with an Ogg page). It returns why the headers of a
/// Vorbis first stream do not parse, or absent: a sound file, one that is
/// not Ogg, and one whose first stream is not Vorbis (libsndfile decides on
/// those). A missing or unreadable file is absent too: opening reports it.
std::optional<std::string> oggVorbisHeaderProblem(const std::filesystem::path& path);

}  // namespace platform::audio
