#include "FolderWalk.h"

#include "AudioFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace velmo_render
{
namespace
{
    namespace fs = std::filesystem;

    bool isHidden (const fs::path& p) { return p.filename().string().rfind ('.', 0) == 0; }

    using FolderId = std::pair<dev_t, ino_t>;

    /** Walks a folder INPUT: its audio files, and with --recursive its sub-folders, linked
        ones too. Each real folder is read once, so a link back up the tree ends there.
        Whatever cannot be read (a folder without permission, a link to nothing) becomes a
        failed entry naming the real reason, never a silent gap in the batch. */
    class FolderWalk
    {
    public:
        FolderWalk (const RenderOptions& o, const fs::path& top, std::vector<BatchFile>& into)
            : options (o)
            , root (top)
            , found (into)
        {
            struct stat info
            {
            };
            if (!options.outDir.empty() && stat (options.outDir.c_str(), &info) == 0)
                outDir = FolderId{info.st_dev, info.st_ino};
        }

        /** The folder and what lies under it: the real sub-folders first, then the linked
            ones not met already, so a folder reached both ways keeps its own name. */
        void run()
        {
            walk (root);
            while (!linked.empty())
            {
                const auto next = linked.front();
                linked.erase (linked.begin());
                walk (next);
            }
        }

    private:
        void walk (const fs::path& folder)
        {
            struct stat info
            {
            };
            if (stat (folder.c_str(), &info) != 0 || !seen.insert ({info.st_dev, info.st_ino}).second)
                return; // already read: a second link to it, or a loop
            std::error_code ec;
            fs::directory_iterator it (folder, ec);
            if (ec)
                return failed (folder, "cannot read the folder " + quotedPath (folder.string()) + ": " + ec.message());
            std::vector<fs::path> entries;
            for (; it != fs::directory_iterator(); it.increment (ec))
                entries.push_back (it->path());
            if (ec)
                return failed (folder, "cannot read the folder " + quotedPath (folder.string()) + ": " + ec.message());
            std::sort (entries.begin(), entries.end());
            for (const auto& entry : entries)
                take (entry);
        }

        const RenderOptions& options;
        const fs::path root;
        std::vector<BatchFile>& found;
        std::set<FolderId> seen;
        std::vector<fs::path> linked; // linked sub-folders, walked after the real ones
        std::optional<FolderId> outDir;

        void failed (const fs::path& what, const std::string& why) { found.push_back ({what, {}, why}); }

        void take (const fs::path& entry)
        {
            if (isHidden (entry))
                return;
            struct stat info
            {
            }, link{};
            if (stat (entry.c_str(), &info) != 0)
            {
                const std::string why = errno == ENOENT && lstat (entry.c_str(), &link) == 0 && S_ISLNK (link.st_mode)
                                            ? "a link to something that does not exist"
                                            : std::strerror (errno);
                return failed (entry, "cannot read " + quotedPath (entry.string()) + ": " + why);
            }
            if (S_ISDIR (info.st_mode))
            {
                // DIR itself when it lies inside a folder INPUT: a second run must not take
                // the first run's outputs for inputs.
                if (!options.recursive || outDir == FolderId{info.st_dev, info.st_ino})
                    return;
                if (lstat (entry.c_str(), &link) == 0 && S_ISLNK (link.st_mode))
                    linked.push_back (entry);
                else
                    walk (entry);
                return;
            }
            if (S_ISREG (info.st_mode) && hasAudioExtension (entry.string()))
                found.push_back ({entry, entry.lexically_relative (root), {}});
        }
    };

} // namespace

std::vector<BatchFile> collectInputs (const RenderOptions& o)
{
    std::vector<BatchFile> found;
    for (const auto& given : o.inputs)
    {
        const fs::path input (given);
        std::error_code ec;
        if (!fs::is_directory (input, ec))
            found.push_back ({input, input.filename(), {}});
        else
            FolderWalk (o, input, found).run();
    }
    return found;
}

} // namespace velmo_render
