#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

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

    /** Whether names in a folder are compared without regard to case; the default asks
        the folder itself (caseInsensitiveFolder). */
    using CaseProbe = std::function<bool (const std::string& folder)>;

    FileClaims();
    explicit FileClaims (CaseProbe probe);

    /** Records path as read or written under role; returns the earlier claim on the same
        file when one of the two is written (two reads of one file are no conflict), else
        null. The same file is: the same device and inode where it exists; the same path once
        resolved (symbolic links and ".." followed); and, in a folder whose names ignore case
        (FAT, exFAT, SMB, macOS volumes, where each spelling may even get an inode of its
        own), the same path in another case. Standard input and output ("-", /dev/stdout)
        are one file each. */
    const Claim* claim (const std::string& path, const std::string& role, bool written);

private:
    CaseProbe caseInsensitive;
    std::map<std::string, bool> probed; // folder -> case-insensitive
    std::map<std::string, std::shared_ptr<Claim>> byKey;

    bool foldsCase (const std::string& folder);
};

/** Whether names in folder (or, when it does not exist yet, in the nearest folder above it
    that does) ignore case: as git finds out at init, by making a file with a lower-case
    name there and looking it up in upper case. A folder it cannot write to is judged by the
    names already in it. */
bool caseInsensitiveFolder (const std::string& folder);

/** The path as "'x'", role first: "--report 'x'" or "OUTPUT 'x'". */
std::string describe (const FileClaims::Claim& c);
} // namespace velmo_render
