#include "FileClaims.h"

#include "AudioFile.h"
#include "Plot.h"
#include "Render.h"
#include "RenderReport.h"
#include "RenderSettings.h"
#include "SafeFile.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// --report, --plot and --save-preset: claimed against the run's other files, and written
// over an existing file only when velmo-render wrote it.
namespace velmo_render
{
namespace
{
    /** The first bytes of a file, up to count (fewer when it is shorter or unreadable). */
    std::string headOf (const std::string& path, size_t count)
    {
        std::string bytes (count, '\0');
        const int fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto n = fd >= 0 ? read (fd, bytes.data(), count) : -1;
        if (fd >= 0)
            close (fd);
        bytes.resize (n > 0 ? (size_t) n : 0);
        return bytes;
    }

    /** A report, plot or preset replaces only a file of its own kind: a name forgotten on
        the command line (--save-preset followed by a wildcard) takes the next argument, a user's file. */
    void refuseForeignFile (const std::string& path, const std::string& role)
    {
        struct stat info
        {
        };
        if (SafeFile::isStream (path) || stat (path.c_str(), &info) != 0 || !S_ISREG (info.st_mode))
            return; // written into, or nothing there (a folder is refused as unwritable)
        bool ours = false;
        const char* kind = "";
        if (role == "--save-preset")
        {
            ours = info.st_size > 0 && isVelmoPresetFile (path);
            kind = "a velmo preset";
        }
        else if (role == "--report")
        {
            ours = headOf (path, std::strlen (reportHeader)) == reportHeader;
            kind = "a velmo-render report";
        }
        else
        {
            ours = isVelmoPlot (headOf (path, plotMarkerBytes));
            kind = "a plot velmo-render drew";
        }
        if (!ours)
            fail (role + " " + quotedPath (path) + " is an existing file that is not " + kind
                  + ": it is left as it is (give another name, or remove it first)");
    }
} // namespace

void claimExtraFiles (const RenderOptions& o, FileClaims& claims)
{
    if (!o.preset.empty())
        claims.claim (o.preset, "--preset", false);
    const std::pair<const std::string*, const char*> extras[] = {
        {&o.report, "--report"}, {&o.plot, "--plot"}, {&o.savePreset, "--save-preset"}};
    for (const auto& [path, role] : extras)
    {
        if (path->empty())
            continue;
        if (const auto* c = claims.claim (*path, role, true))
        {
            // Saving the settings back over the preset they came from updates it.
            if (!(c->role == "--preset" && std::string (role) == "--save-preset"))
                fail (std::string (role) + " " + quotedPath (*path) + " is the same file as " + describe (*c)
                      + ": nothing was written");
        }
        refuseForeignFile (*path, role);
    }
}

} // namespace velmo_render
