#pragma once

// What the velmo-render end-to-end tests share: a scratch folder, running the built binary
// (to its end, or interrupted), a speech-like test signal, fixtures in any format libsndfile
// writes and reading numbers out of the summary line.
#include "WavFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmo_test
{
namespace fs = std::filesystem;

struct RunResult
{
    int exitCode = -1;
    std::string out, err;
};

inline std::string shellQuote (const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

inline std::string slurp (const fs::path& p)
{
    std::ifstream f (p, std::ios::binary);
    return std::string ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());
}

/** A program's output split into its lines (no line ends). */
inline std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        out.push_back (line);
    return out;
}

class Scratch
{
public:
    Scratch()
    {
        std::string tmpl = (fs::temp_directory_path() / "velmo-render-test-XXXXXX").string();
        dir = mkdtemp (tmpl.data());
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::permissions (dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all (dir, ec);
    }
    std::string path (const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

/** Runs the built binary with args, in folder cwd when given (relative paths are then
    relative to it), as the user nobody when asUser is set and the tests run as root (so
    permission bits apply: root reads any file). */
inline RunResult runRender (const std::vector<std::string>& args,
                            const Scratch& scratch,
                            const fs::path& cwd = {},
                            bool asUser = false)
{
    // Appended piece by piece: GCC 12 misreports "literal" + std::string as overlapping.
    std::string cmd;
    if (!cwd.empty())
        cmd.append ("cd ").append (shellQuote (cwd.string())).append (" && ");
    std::string binary = VELMO_RENDER_BINARY;
    if (asUser && geteuid() == 0)
    {
        // A copy nobody can run, wherever the build tree is (a clone under /root is not).
        const auto copy = scratch.dir / ".velmo-render";
        std::error_code ec;
        fs::copy_file (binary, copy, fs::copy_options::overwrite_existing, ec);
        fs::permissions (copy,
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                             | fs::perms::others_exec,
                         ec);
        binary = copy.string();
        cmd.append ("setpriv --reuid=65534 --regid=65534 --clear-groups ");
    }
    cmd.append (shellQuote (binary));
    for (const auto& a : args)
        cmd.append (" ").append (shellQuote (a));
    const auto out = scratch.path (".stdout"), err = scratch.path (".stderr");
    cmd.append (" > ").append (shellQuote (out)).append (" 2> ").append (shellQuote (err)).append (" < /dev/null");
    const int status = std::system (cmd.c_str());
    RunResult r;
    r.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    r.out = slurp (out);
    r.err = slurp (err);
    fs::remove (out);
    fs::remove (err);
    return r;
}

/** True once a temporary output file (velmo-render's ".NAME.partial-..." beside its output)
    exists anywhere under folder: the render has started writing. */
inline bool hasPartialFile (const fs::path& folder)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it (folder, error), end; !error && it != end; it.increment (error))
        if (it->path().filename().string().find (".partial-") != std::string::npos)
            return true;
    return false;
}

/** Starts the built binary with args (its standard output to stdoutPath, its errors
    discarded), sends it the signal (SIGINT: as Ctrl-C does) once it has started writing under
    outputFolder,
    and returns its wait status, or -1 if it could not be run. Waiting for the first
    temporary file rather than a fixed time: on a loaded machine the program may not even
    have started by then. */
inline int renderInterruptedWhileWriting (const fs::path& outputFolder,
                                          std::vector<std::string> args,
                                          const std::string& stdoutPath = "/dev/null",
                                          int signal = SIGINT)
{
    // Built before the fork: the child only redirects and runs the binary.
    std::string name = "velmo-render";
    std::vector<char*> argv{name.data()};
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        if (freopen (stdoutPath.c_str(), "w", stdout) == nullptr || freopen ("/dev/null", "w", stderr) == nullptr)
            _exit (126);
        execv (VELMO_RENDER_BINARY, argv.data());
        _exit (127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (!hasPartialFile (outputFolder) && std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid (child, &status, WNOHANG) == child)
            return status; // ended on its own, before writing: the caller's checks say how
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    kill (child, signal);
    return waitpid (child, &status, 0) == child ? status : -1;
}

/** A fixture in any format libsndfile writes (for the formats the tests' own WAV writer
    does not make). */
inline SNDFILE* openForWriting (const std::string& path, const Wav& w, int format)
{
    SF_INFO info{};
    info.samplerate = (int) w.sampleRate;
    info.channels = w.channels;
    info.format = format;
    return sf_open (path.c_str(), SFM_WRITE, &info);
}

/** Writes all of w's audio to f, closes f, and says whether both went well. */
inline bool writeFramesAndClose (SNDFILE* f, const Wav& w)
{
    std::vector<double> frames (w.length() * (size_t) w.channels);
    for (size_t i = 0; i < w.length(); ++i)
        for (int c = 0; c < w.channels; ++c)
            frames[i * (size_t) w.channels + (size_t) c] = w.samples[(size_t) c][i];
    const auto written = sf_writef_double (f, frames.data(), (sf_count_t) w.length());
    return sf_close (f) == 0 && written == (sf_count_t) w.length();
}

inline bool writeSound (const std::string& path, const Wav& w, int format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
{
    SNDFILE* f = openForWriting (path, w, format);
    return f != nullptr && writeFramesAndClose (f, w);
}

/** A voice-like test signal with sibilant bursts, as 16-bit PCM. */
inline Wav speechLike (int channels, double fs, double seconds, unsigned seed = 1)
{
    Wav w;
    w.channels = channels;
    w.sampleRate = fs;
    const size_t n = (size_t) (fs * seconds);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> d (-0.25, 0.25);
    w.samples.assign ((size_t) channels, std::vector<double> (n));
    for (int c = 0; c < channels; ++c)
    {
        double prev = 0, hp = 0;
        for (size_t i = 0; i < n; ++i)
        {
            const double t = (double) i / fs;
            const double noise = d (rng);
            hp = 0.6 * (hp + noise - prev);
            prev = noise;
            w.samples[(size_t) c][i] =
                0.3 * std::sin (2 * M_PI * (170 + 20 * c) * t) + (std::fmod (t, 0.2) < 0.08 ? hp : 0.0);
        }
    }
    return w;
}

/** The first place in text that reads as pattern with a plain decimal number (digits, an
    optional leading minus and decimal point) where pattern has '#'; returns those numbers,
    or nothing if no place does. */
inline std::vector<double> numbersIn (const std::string& text, const std::string& pattern)
{
    std::vector<std::string> pieces (1);
    for (char c : pattern)
    {
        if (c == '#')
            pieces.emplace_back();
        else
            pieces.back().push_back (c);
    }

    for (auto at = text.find (pieces[0]); at != std::string::npos; at = text.find (pieces[0], at + 1))
    {
        std::vector<double> numbers;
        auto pos = at + pieces[0].size();
        for (size_t k = 1; k < pieces.size(); ++k)
        {
            auto end = pos < text.size() && text[pos] == '-' ? pos + 1 : pos;
            while (end < text.size() && (std::isdigit ((unsigned char) text[end]) || text[end] == '.'))
                ++end;
            if (end == pos || text.compare (end, pieces[k].size(), pieces[k]) != 0)
                break;
            numbers.push_back (std::stod (text.substr (pos, end - pos)));
            pos = end + pieces[k].size();
        }
        if (numbers.size() == pieces.size() - 1)
            return numbers;
    }
    return {};
}

inline int latencyFromSummary (const std::string& out)
{
    const auto n = numbersIn (out, "latency # samples");
    return n.empty() ? -1 : (int) n[0];
}

/** Every regular file under dir (relative path) with its bytes: a snapshot to compare. */
inline std::vector<std::pair<std::string, std::string>> contentsOf (const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator (dir))
        if (e.is_regular_file() && !e.is_symlink())
            files.emplace_back (e.path().lexically_relative (dir).string(), slurp (e.path()));
    std::sort (files.begin(), files.end());
    return files;
}

/** The names of the entries of a folder (and of its sub-folders, as relative paths), sorted. */
inline std::vector<std::string> namesIn (const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator (dir))
        names.push_back (e.path().lexically_relative (dir).string());
    std::sort (names.begin(), names.end());
    return names;
}
} // namespace velmo_test
