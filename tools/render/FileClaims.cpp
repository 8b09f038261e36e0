/*
 * Finds when two names given to one run stand for the same file, so a run can refuse to write over
 * what it reads or writes elsewhere. Each claim is filed under several keys: a stream key for
 * standard input or output, or else the device and inode when the file exists, the resolved path,
 * and a lower-cased path when the folder folds case. A claim meeting an earlier one on any key is
 * returned only when either side writes. Whether a folder folds case is probed once per folder and
 * cached, and the probe can be swapped through the constructor.
 */
#include "FileClaims.h"

#include "AudioFile.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo_render
{
namespace
{
    namespace fs = std::filesystem;

    std::string resolvedPath (const std::string& path)
    {
        std::error_code ec;
        // weakly_canonical resolves links in the part that exists, so a link and its target share
        // a key; on error, lexical normalization still makes "a/./b" and "a/b" agree.
        auto canonical = fs::weakly_canonical (fs::absolute (path, ec), ec);
        return ec ? fs::absolute (path).lexically_normal().string() : canonical.string();
    }

    /** The stream a name stands for: one key for each of standard input and output, however
        it is spelt; empty for a name of a file. */
    std::string streamKey (const std::string& path, bool written)
    {
        // "-" is standard input when read and standard output when written.
        if (path == "-")
            return written ? "stream:stdout" : "stream:stdin";
        for (const char* out : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
            if (path == out)
                return "stream:stdout";
        for (const char* in : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"})
            if (path == in)
                return "stream:stdin";
        return {};
    }

    std::string flipCase (const std::string& name)
    {
        std::string flipped = name;
        // Letters swap case and other characters stay: "Ab1" becomes "aB1".
        for (auto& c : flipped)
            c = (char) (std::islower ((unsigned char) c) ? std::toupper ((unsigned char) c)
                                                         : std::tolower ((unsigned char) c));
        return flipped;
    }

    bool nameExists (const fs::path& p)
    {
        struct stat info
        {
        };
        // lstat, so a link that points nowhere still counts as a name taken.
        return lstat (p.c_str(), &info) == 0;
    }

    /** Judged by a name already there: found in the other case too, where listing the
        folder does not show that spelling. Nothing to judge by: case-sensitive. */
    bool foldsByExistingNames (const fs::path& folder)
    {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator (folder, ec))
            names.push_back (e.path().filename().string());
        for (const auto& name : names)
        {
            const auto other = flipCase (name);
            // The first name whose flipped spelling is not listed decides: if that spelling still
            // opens, lookups ignore case. A name with no letters flips to itself and is skipped.
            if (other != name && std::find (names.begin(), names.end(), other) == names.end())
                return nameExists (folder / other);
        }
        return false;
    }
} // namespace

bool caseInsensitiveFolder (const std::string& given)
{
    std::error_code ec;
    fs::path folder = fs::absolute (given.empty() ? "." : given, ec);
    // The output folder may not exist yet, so the probe goes in the nearest existing ancestor.
    while (!fs::is_directory (folder, ec) && folder.has_parent_path() && folder.parent_path() != folder)
        folder = folder.parent_path();
    std::string probe = (folder / ".velmo-case-probe-XXXXXX").string();
    const int fd = mkostemp (probe.data(), O_CLOEXEC);
    // With no probe file possible, as in a read-only folder, judge by the names already there.
    if (fd < 0)
        return foldsByExistingNames (folder);
    close (fd);
    const auto name = fs::path (probe).filename().string();
    // The probe's name is new, so finding it under the other case means the folder ignores case.
    const bool folds = nameExists (folder / flipCase (name));
    unlink (probe.c_str());
    return folds;
}

FileClaims::FileClaims()
    : FileClaims (caseInsensitiveFolder)
{
}

FileClaims::FileClaims (CaseProbe probe)
    : caseInsensitive (std::move (probe))
{
}

bool FileClaims::foldsCase (const std::string& folder)
{
    const auto known = probed.find (folder);
    if (known != probed.end())
        return known->second;
    // Cached per folder, so each is probed at most once per FileClaims.
    return probed[folder] = caseInsensitive (folder);
}

const FileClaims::Claim* FileClaims::claim (const std::string& path, const std::string& role, bool written)
{
    std::vector<std::string> keys;
    if (auto stream = streamKey (path, written); !stream.empty())
    {
        keys.push_back (stream);
    }
    else
    {
        struct stat info
        {
        };
        if (stat (path.c_str(), &info) == 0)
            keys.push_back ("inode:" + std::to_string (info.st_dev) + ":" + std::to_string (info.st_ino));
        const auto resolved = resolvedPath (path);
        keys.push_back ("path:" + resolved);
        // In a folder that folds case, "Song.wav" and "song.wav" then share a key.
        if (foldsCase (fs::path (resolved).parent_path().string()))
            keys.push_back ("folded:" + juce::String (resolved).toLowerCase().toStdString());
    }
    auto mine = std::make_shared<Claim> (Claim{path, role, written});
    std::shared_ptr<Claim> earlier;
    // emplace keeps whatever claim holds a key already, so mine is stored only under new keys, and
    // the first clash becomes earlier.
    for (const auto& key : keys)
        if (auto [at, fresh] = byKey.emplace (key, mine); !fresh && earlier == nullptr)
            earlier = at->second;
    // Two reads of one file never clash; INPUT then OUTPUT on one path does.
    if (earlier == nullptr || !(earlier->written || written))
        return nullptr;
    return earlier.get();
}

std::string describe (const FileClaims::Claim& c) { return c.role + " " + quotedPath (c.given); }
} // namespace velmo_render
