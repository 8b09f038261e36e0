#pragma once

// What the velmo-render media tests share: WAV files built chunk by chunk, a chunk walker
// written apart from velmo-render's own, and what ffmpeg and ffprobe (independent readers)
// say about a file.
#include "RenderHarness.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <sndfile.h>
#include <sstream>

namespace velmo_test
{
struct Piece
{
    std::string id, data;
    bool beforeData = true;
    bool operator== (const Piece& o) const { return id == o.id && data == o.data && beforeData == o.beforeData; }
};

inline std::string le (uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s.push_back ((char) ((v >> (8 * i)) & 0xff));
    return s;
}

inline uint32_t readLe32 (const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= (uint32_t) (uint8_t) s[at + (size_t) i] << (8 * i);
    return v;
}

inline std::string chunk (const std::string& id, const std::string& data)
{
    return id + le (data.size(), 4) + data + (data.size() % 2 != 0 ? std::string (1, '\0') : "");
}

/** A 16-bit WAV at 48 kHz with these chunks around its audio. */
inline std::string wavWith (const std::vector<Piece>& pieces, size_t frames, int channels = 1, unsigned seed = 7)
{
    std::string audio;
    std::mt19937 random (seed);
    std::normal_distribution<double> noise (0.0, 3000.0);
    for (size_t i = 0; i < frames * (size_t) channels; ++i)
        audio += le ((uint16_t) (int16_t) std::clamp (noise (random), -32768.0, 32767.0), 2);
    const auto blockAlign = (uint32_t) (2 * channels);
    std::string body = "WAVE"
                       + chunk ("fmt ",
                                le (1, 2) + le ((uint32_t) channels, 2) + le (48000, 4) + le (48000 * blockAlign, 4)
                                    + le (blockAlign, 2) + le (16, 2));
    for (const auto& p : pieces)
        if (p.beforeData)
            body += chunk (p.id, p.data);
    body += chunk ("data", audio);
    for (const auto& p : pieces)
        if (!p.beforeData)
            body += chunk (p.id, p.data);
    return "RIFF" + le (body.size(), 4) + body;
}

/** Every chunk of a WAV or RF64 file but those of its audio (fmt, fact, data, ds64, PEAK,
    padding), in order; empty when the file is not one. */
inline std::vector<Piece> chunksOf (const std::string& file)
{
    std::vector<Piece> found;
    if (file.size() < 12 || file.compare (8, 4, "WAVE") != 0)
        return found;
    bool afterData = false;
    for (size_t at = 12; at + 8 <= file.size();)
    {
        const auto id = file.substr (at, 4);
        size_t size = readLe32 (file, at + 4);
        if (id == "data")
        {
            if (size == 0xffffffff)
                size = (size_t) (readLe32 (file, 12 + 16) | (uint64_t) readLe32 (file, 12 + 20) << 32);
            afterData = true;
        }
        else if (id != "fmt " && id != "fact" && id != "ds64" && id != "PEAK" && id != "JUNK")
        {
            found.push_back ({id, file.substr (at + 8, std::min (size, file.size() - at - 8)), !afterData});
        }
        at += 8 + size + (size & 1);
    }
    return found;
}

// Wave64 (Sony's 64-bit RIFF): chunks named by 16-byte GUIDs, sizes of 64 bits that count
// the 24-byte header, chunks on 8-byte boundaries. A RIFF ID's GUID is its four characters
// and a fixed tail; LIST's (and riff's) have another.
inline std::string wave64GuidOf (const std::string& id)
{
    if (id.size() == 16)
        return id; // a GUID already
    if (id == "LIST")
        return std::string ("list\x2f\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);
    if (id == "riff")
        return std::string ("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);
    return id + std::string ("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
}

inline std::string wave64Chunk (const std::string& id, const std::string& data)
{
    return wave64GuidOf (id) + le (24 + data.size(), 8) + data + std::string ((8 - data.size() % 8) % 8, '\0');
}

/** A 16-bit mono Wave64 file at 48 kHz with these chunks around its audio; a piece's id is a
    RIFF ID or a GUID of 16 bytes. */
inline std::string wave64With (const std::vector<Piece>& pieces, size_t frames, unsigned seed = 7)
{
    const auto wav = wavWith ({}, frames, 1, seed);
    const auto dataAt = wav.find ("data") + 8;
    std::string body =
        wave64GuidOf ("wave")
        + wave64Chunk ("fmt ", le (1, 2) + le (1, 2) + le (48000, 4) + le (96000, 4) + le (2, 2) + le (16, 2));
    for (const auto& p : pieces)
        if (p.beforeData)
            body += wave64Chunk (p.id, p.data);
    body += wave64Chunk ("data", wav.substr (dataAt));
    for (const auto& p : pieces)
        if (!p.beforeData)
            body += wave64Chunk (p.id, p.data);
    return wave64GuidOf ("riff") + le (24 + body.size(), 8) + body;
}

/** Every chunk of a Wave64 file but those of its audio (fmt, fact, data, junk, levl), in
    order, each named by its GUID; empty when the file is not one or its size field does not
    count the file. */
inline std::vector<Piece> wave64ChunksOf (const std::string& file)
{
    std::vector<Piece> found;
    const auto size64 = [&file] (size_t at)
    { return (uint64_t) readLe32 (file, at) | (uint64_t) readLe32 (file, at + 4) << 32; };
    if (file.size() < 40 || file.compare (0, 16, wave64GuidOf ("riff")) != 0 || size64 (16) != file.size())
        return found;
    bool afterData = false;
    for (size_t at = 40; at + 24 <= file.size();)
    {
        const auto guid = file.substr (at, 16);
        const auto size = size64 (at + 16);
        if (size < 24)
            break;
        if (guid == wave64GuidOf ("data"))
            afterData = true;
        else if (guid != wave64GuidOf ("fmt ") && guid != wave64GuidOf ("fact") && guid != wave64GuidOf ("junk")
                 && guid != wave64GuidOf ("levl"))
            found.push_back (
                {guid, file.substr (at + 24, std::min<size_t> (size - 24, file.size() - at - 24)), !afterData});
        at += (size + 7) & ~uint64_t (7);
    }
    return found;
}

inline std::string commandOutput (const std::string& command)
{
    std::string out;
    if (FILE* p = popen (command.c_str(), "r"))
    {
        char buffer[256];
        while (fgets (buffer, sizeof buffer, p) != nullptr)
            out += buffer;
        pclose (p);
    }
    return out;
}

inline std::string repeated (const std::string& text, size_t bytes)
{
    std::string s;
    while (s.size() < bytes)
        s += text;
    s.resize (bytes);
    return s;
}

/** A chunk's side of the audio in a velmo-render WAV output: a LIST libsndfile cannot read
    before the audio (over 32 kB, or of odd length) goes after it. */
inline bool keptBeforeData (const Piece& p)
{
    return p.beforeData && !(p.id == "LIST" && (p.data.size() > 32768 || p.data.size() % 2 != 0));
}

/** A WAV's chunks (as wavWith takes them) in the order a velmo-render WAV output holds them:
    those before the audio that stay there, then the rest, each group in file order. */
inline std::vector<Piece> placedAsOutput (const std::vector<Piece>& pieces)
{
    std::vector<Piece> placed;
    for (const bool before : {true, false})
        for (const auto& p : pieces)
            if (p.beforeData == before)
                placed.push_back (p);
    for (auto& p : placed)
        p.beforeData = keptBeforeData (p);
    std::stable_partition (placed.begin(), placed.end(), [] (const Piece& p) { return p.beforeData; });
    return placed;
}

/** Runs a command line; true when it exits 0. */
inline bool run (const std::string& command)
{
    return std::system (("(" + command + ") > /dev/null 2>&1").c_str()) == 0;
}

/** Frames ffmpeg decodes from a file (as 32-bit float). */
inline int64_t framesFfmpegDecodes (const std::string& path, int channels)
{
    int64_t bytes = 0;
    if (FILE* p = popen (("ffmpeg -v error -i " + shellQuote (path) + " -f f32le - 2> /dev/null").c_str(), "r"))
    {
        char buffer[1 << 16];
        for (size_t n; (n = fread (buffer, 1, sizeof buffer, p)) > 0;)
            bytes += (int64_t) n;
        pclose (p);
    }
    return bytes / (4 * channels);
}

/** Frames libsndfile reads from a file, -1 when it does not open it. */
inline sf_count_t framesIn (const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return -1;
    sf_close (f);
    return info.frames;
}

/** What ffprobe sees of a file's tags and streams, one "key=value" a line, keys in lower
    case (Vorbis comment names are case-blind) and without the encoder's own tags. */
inline std::multimap<std::string, std::string> probed (const std::string& path)
{
    std::multimap<std::string, std::string> seen;
    std::istringstream lines (commandOutput (
        "ffprobe -v error -show_entries format_tags:stream=codec_type,codec_name:stream_tags:stream_disposition="
        "attached_pic -of flat "
        + shellQuote (path)));
    for (std::string line; std::getline (lines, line);)
    {
        const auto equals = line.find ('=');
        auto key = line.substr (0, equals);
        std::transform (key.begin(), key.end(), key.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        if (key.find ("encoder") != std::string::npos || key.find ("codec_name") != std::string::npos)
            continue;
        seen.emplace (key, line.substr (equals + 1));
    }
    return seen;
}
} // namespace velmo_test
