#include "FileClaims.h"

#include "AudioFile.h"

#include <filesystem>
#include <sys/stat.h>

namespace velmo_render
{
namespace
{
    std::string resolvedPath (const std::string& path)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        auto canonical = fs::weakly_canonical (fs::absolute (path, ec), ec);
        return ec ? fs::absolute (path).lexically_normal().string() : canonical.string();
    }
} // namespace

const FileClaims::Claim* FileClaims::claim (const std::string& path, const std::string& role, bool written)
{
    if (path == "-")
        return nullptr; // standard input or output: a stream, not a file to overwrite
    auto mine = std::make_shared<Claim> (Claim{path, role, written});
    std::shared_ptr<Claim> earlier;
    struct stat info
    {
    };
    if (stat (path.c_str(), &info) == 0)
    {
        const auto key = std::make_pair ((unsigned long long) info.st_dev, (unsigned long long) info.st_ino);
        if (auto [at, fresh] = byInode.emplace (key, mine); !fresh)
            earlier = at->second;
    }
    if (auto [at, fresh] = byPath.emplace (resolvedPath (path), mine); !fresh && earlier == nullptr)
        earlier = at->second;
    if (earlier == nullptr || !(earlier->written || written))
        return nullptr;
    return earlier.get();
}

std::string describe (const FileClaims::Claim& c) { return c.role + " " + quotedPath (c.given); }
} // namespace velmo_render
