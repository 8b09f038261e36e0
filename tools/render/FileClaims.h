#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

// Which files a run reads and writes, so that nothing it writes lands on a file it reads or
// on another file it writes (a forgotten --save-preset name taking the next argument, a
// report named after the input). Checked before anything is read or written.
namespace velmo_render
{
class FileClaims
{
public:
    struct Claim
    {
        std::string given; // the path as the user gave it
        std::string role; // "INPUT", "OUTPUT", "--report", ...
        bool written = false;
    };

    /** Records path as read or written under role; returns the earlier claim on the same
        file when one of the two is written (two reads of one file are no conflict), else
        null. The same file is the same device and inode where it exists, else the same
        path once resolved (symbolic links and ".." followed). */
    const Claim* claim (const std::string& path, const std::string& role, bool written);

private:
    std::map<std::pair<unsigned long long, unsigned long long>, std::shared_ptr<Claim>> byInode;
    std::map<std::string, std::shared_ptr<Claim>> byPath;
};

/** The path as "'x'", role first: "--report 'x'" or "OUTPUT 'x'". */
std::string describe (const FileClaims::Claim& c);
} // namespace velmo_render
