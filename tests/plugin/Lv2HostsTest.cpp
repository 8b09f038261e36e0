// velmo.lv2 in the LV2 hosts Debian ships, used as a user would from the command line:
// lv2file, ffmpeg's lv2 filter, a GStreamer pipeline and jalv on a dummy JACK server. Each
// loads the bundle from LV2_PATH, takes its settings by port symbol and must put out exactly
// what velmo-render --raw writes with the same settings: the first three into a file, jalv
// into the ports of velmo_jack_take (JackTake.cpp), which plays the file and records it.
#include "PluginTestHelpers.h"
#include "WavFile.h"
#include "lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmo_test;
namespace fs = std::filesystem;

namespace
{
/** Settings as plain values, in the order they are given. */
using Settings = std::vector<std::pair<std::string, float>>;

const velmo_params::Definition& definition (const std::string& id)
{
    for (const auto* param : velmo_params::all)
        if (id == param->id)
            return *param;
    throw std::runtime_error ("no parameter " + id);
}

std::string number (float value)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.9g", (double) value);
    return text;
}

class Lv2Hosts : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the hosts are not built with the sanitizer the plug-in was built with";
#endif
        dir = fs::temp_directory_path() / ("velmo-lv2-hosts-" + std::to_string (getpid()));
        fs::create_directories (dir / "home");
        // The hosts find velmo.lv2 on LV2_PATH; the plug-in reads its settings under HOME.
        environment = "env LV2_PATH=" + fs::path (VELMO_LV2_BUNDLE).parent_path().string()
                      + " HOME=" + (dir / "home").string() + " ";

        // Two seconds of stereo speech-like programme with esses, as 32-bit float.
        Wav clip;
        clip.channels = 2;
        clip.sampleRate = 48000;
        clip.bits = 32;
        clip.isFloat = true;
        const int n = 96000;
        for (const auto& channel : {harmonicVoiceWithEsses (48000, n, 5), harmonicVoiceWithEsses (48000, n, 9)})
            clip.samples.emplace_back (channel.begin(), channel.end());
        input = (dir / "speech.wav").string();
        ASSERT_TRUE (writeWav (input, clip, true));
    }

    void TearDown() override { fs::remove_all (dir); }

    int shell (const std::string& command, const std::string& log)
    {
        const auto full = environment + command + " > " + (dir / log).string() + " 2>&1";
        const int status = std::system (full.c_str());
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    std::string logOf (const std::string& log)
    {
        std::ifstream file (dir / log);
        return {std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>()};
    }

    /** velmo-render --raw's output for the settings. With leadIn, the clip is rendered after
        that many frames of silence, which are then cut from the output. */
    Wav reference (const Settings& settings, size_t leadIn = 0)
    {
        std::string command = std::string (VELMO_RENDER) + " --raw --quiet";
        for (const auto& [id, value] : settings)
        {
            // Choices by name: velmo-render reads "0" as SPEED's entry named 0, not index 0.
            const auto& param = definition (id);
            command += " --set " + id + "="
                       + (param.kind == velmo_params::Kind::choice ? std::string (param.choiceNames[(int) value])
                                                                   : number (value));
        }
        auto source = input;
        if (leadIn > 0)
        {
            auto clip = readWav (input).value();
            for (auto& channel : clip.samples)
                channel.insert (channel.begin(), leadIn, 0.0);
            source = (dir / "lead-in.wav").string();
            EXPECT_TRUE (writeWav (source, clip, true));
        }
        const auto out = (dir / "reference.wav").string();
        EXPECT_EQ (shell (command + " " + source + " " + out, "render.log"), 0) << logOf ("render.log");
        auto wav = readWav (out);
        EXPECT_TRUE (wav.has_value());
        if (wav)
            for (auto& channel : wav->samples)
                channel.erase (channel.begin(), channel.begin() + (std::ptrdiff_t) std::min (leadIn, channel.size()));
        return wav.value_or (Wav{});
    }

    /** "symbol<sep>port value" for each setting, as a host takes it. */
    static std::vector<std::string> portSettings (const Settings& settings, const std::string& separator)
    {
        std::vector<std::string> result;
        for (const auto& [id, value] : settings)
            result.push_back (std::string (velmo_lv2::symbolOf (definition (id))) + separator
                              + number (velmo_lv2::portValue (definition (id), value)));
        return result;
    }

    void expectSameAudio (const std::string& file, const Wav& want)
    {
        const auto got = readWav (file);
        ASSERT_TRUE (got.has_value()) << file;
        ASSERT_EQ (got->channels, want.channels);
        ASSERT_EQ (got->length(), want.length());
        for (int c = 0; c < want.channels; ++c)
            for (size_t i = 0; i < want.length(); ++i)
                ASSERT_EQ (got->samples[(size_t) c][i], want.samples[(size_t) c][i])
                    << "channel " << c << ", sample " << i;
    }

    fs::path dir;
    std::string environment, input;
};

// Settings that move every kind of port: a number in dB, FREQUENCY in hertz, choices and
// toggles; the second case also runs with the host's bypass off (enabled 0) as a check that
// the crossfade to dry is what velmo-render's bypass gives.
const std::vector<Settings> cases{
    {{"reduction", 12.0f}, {"freq", 0.35f}, {"response", 2.0f}, {"speed", 1.0f}, {"hq", 1.0f}},
    {{"reduction", 20.0f}, {"wet", 6.5f}, {"split", 1.0f}, {"listenType", 1.0f}, {"bypass", 1.0f}},
};
} // namespace

TEST_F (Lv2Hosts, Lv2file)
{
    for (const auto& settings : cases)
    {
        std::string command = "lv2file -i " + input + " -o " + (dir / "lv2file.wav").string();
        for (const auto& p : portSettings (settings, ":"))
            command += " -p " + p;
        ASSERT_EQ (shell (command + " " VELMO_LV2_URI, "lv2file.log"), 0) << logOf ("lv2file.log");
        expectSameAudio ((dir / "lv2file.wav").string(), reference (settings));
    }
}

TEST_F (Lv2Hosts, Ffmpeg)
{
    for (const auto& settings : cases)
    {
        std::string controls;
        for (const auto& p : portSettings (settings, "="))
            controls += (controls.empty() ? "" : "|") + p;
        // The URI's colon is escaped twice: once for the filter graph, once for the option.
        std::string uri = VELMO_LV2_URI;
        uri.replace (uri.find (':'), 1, "\\\\:");
        const auto command = "ffmpeg -nostdin -hide_banner -y -i " + input + " -af 'lv2=p=" + uri + ":c=" + controls
                             + "' -c:a pcm_f32le " + (dir / "ffmpeg.wav").string();
        ASSERT_EQ (shell (command, "ffmpeg.log"), 0) << logOf ("ffmpeg.log");
        expectSameAudio ((dir / "ffmpeg.wav").string(), reference (settings));
    }
}

TEST_F (Lv2Hosts, GStreamer)
{
    // GStreamer names the element after the URI and each property after its port symbol.
    ASSERT_EQ (shell ("gst-inspect-1.0 lv2", "gst-inspect.log"), 0) << logOf ("gst-inspect.log");
    const auto list = logOf ("gst-inspect.log");
    const auto at = list.find ("velmo");
    ASSERT_NE (at, std::string::npos) << "velmo is not registered:\n" << list;
    auto start = list.rfind ('\n', at) + 1;
    start = list.find_first_not_of (' ', start);
    const auto element = list.substr (start, list.find (':', start) - start);
    ASSERT_EQ (shell ("gst-inspect-1.0 " + element, "gst-element.log"), 0);
    const auto description = logOf ("gst-element.log");
    for (const auto* param : velmo_params::all)
        EXPECT_NE (description.find (std::string (velmo_lv2::symbolOf (*param)) + " "), std::string::npos)
            << velmo_lv2::symbolOf (*param) << "\n"
            << description;

    for (const auto& settings : cases)
    {
        // GStreamer starts every toggle at off whatever the bundle's default, so a pipeline
        // turns velmo on itself, as the README shows (a property is set once only).
        std::string properties =
            std::any_of (settings.begin(), settings.end(), [] (const auto& s) { return s.first == "bypass"; })
                ? ""
                : " enabled=true";
        for (const auto& p : portSettings (settings, "="))
            properties += " " + p;
        const auto command =
            "gst-launch-1.0 -q filesrc location=" + input + " ! wavparse ! audioconvert ! audio/x-raw,format=F32LE ! "
            + element + properties
            + " ! audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink location=" + (dir / "gst.wav").string();
        ASSERT_EQ (shell (command, "gst.log"), 0) << command << "\n" << logOf ("gst.log");
        expectSameAudio ((dir / "gst.wav").string(), reference (settings));
    }
}

/** A dummy JACK server of the test's own (real-time pace, no audio device), stopped with
    the scope. */
class DummyJackServer
{
public:
    explicit DummyJackServer (int period)
        : name ("velmo-test-" + std::to_string (getpid()))
    {
        // Nothing is allocated after the fork (setenv may): another thread may hold the
        // allocator's lock.
        const auto frames = std::to_string (period);
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        pid = fork();
        if (pid == 0)
        {
            execlp ("jackd",
                    "jackd",
                    "--no-realtime",
                    "-n",
                    name.c_str(),
                    "-d",
                    "dummy",
                    "-r",
                    "48000",
                    "-p",
                    frames.c_str(),
                    (char*) nullptr);
            _exit (127);
        }
    }

    ~DummyJackServer()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
        }
    }

    bool started() const { return pid > 0; }

    const std::string name;

private:
    pid_t pid = -1;
};

// jalv runs the plug-in as a JACK client; with a dummy JACK server it loads, lists every
// control with the value given on its command line, and takes a new value on its console.
TEST_F (Lv2Hosts, JalvOnADummyJackServer)
{
    const DummyJackServer jack (512);
    ASSERT_TRUE (jack.started());
    const auto& server = jack.name;
    ASSERT_EQ (shell ("jack_wait -w -t 120 -s " + server, "jack_wait.log"), 0) << logOf ("jack_wait.log");
    // jalv reads its console until the input ends: the input stays open until jalv has
    // listed the controls after the change (the bounds only end a hang). Its output is
    // line-buffered so that it can be watched while it runs.
    const auto log = (dir / "jalv.log").string(), script = (dir / "jalv.sh").string();
    {
        std::ofstream out (script);
        out << "export JACK_DEFAULT_SERVER=" << server << "\n"
            << "{\n"
            << "    printf 'reduction = 17\\ncontrols\\n'\n"
            << "    i=0\n"
            << "    until grep -A20 'reduction = 17' " << log
            << " | grep -q 'enabled = ' || [ $i -ge 2000 ]; do i=$((i + 1)); sleep 0.1; done\n"
            << "} | stdbuf -oL jalv -c reduction=12 -c freq="
            << number (velmo_lv2::portValue (velmo_params::freq, 0.35f)) << " " VELMO_LV2_URI "\n";
    }
    const int status = shell ("timeout 240 sh " + script, "jalv.log");
    const auto output = logOf ("jalv.log");
    EXPECT_EQ (status, 0) << output;
    EXPECT_NE (output.find ("reduction = 12.000000"), std::string::npos) << output;
    EXPECT_NE (output.find ("reduction = 17.000000"), std::string::npos) << output;
    for (const auto* param : velmo_params::all)
        EXPECT_NE (output.find (std::string (velmo_lv2::symbolOf (*param)) + " = "), std::string::npos)
            << velmo_lv2::symbolOf (*param) << "\n"
            << output;
}

// jalv plays a file as velmo-render renders it. velmo in jalv hears silence from its start
// until the file begins, and its detector settles in silence to a state that no longer
// depends on how long the silence was, so the reference is velmo-render's output for the file
// after a second of silence. The take runs with the server freewheeling, so it is the same
// however busy the machine is.
TEST_F (Lv2Hosts, JalvPlaysAFileAsVelmoRenderDoes)
{
    const DummyJackServer jack (1024);
    ASSERT_TRUE (jack.started());
    ASSERT_EQ (shell ("jack_wait -w -t 120 -s " + jack.name, "jack_wait.log"), 0) << logOf ("jack_wait.log");
    const size_t leadIn = 48000;
    const auto take = (dir / "take.wav").string();
    for (const auto& settings : cases)
    {
        std::string controls;
        for (const auto& p : portSettings (settings, "="))
            controls += " -c " + p;
        // jalv runs until its console input ends: here, when the take is recorded. The take's
        // exit status is kept in a file, a pipeline's being jalv's. The time limit only ends a
        // hang, before the test's own.
        const auto takeCommand = std::string (VELMO_JACK_TAKE) + " --server " + jack.name + " --lead-in "
                                 + std::to_string (leadIn)
                                 + " --send velmo:in_left --send velmo:in_right"
                                   " --receive velmo:out_left --receive velmo:out_right "
                                 + input + " " + take;
        const auto statusFile = (dir / "take-status").string();
        const auto pipeline = "export JACK_DEFAULT_SERVER=" + jack.name + "; { " + takeCommand + "; echo $? > "
                              + statusFile + "; } | jalv -x -n velmo" + controls + " " VELMO_LV2_URI;
        fs::remove (statusFile);
        shell ("timeout 240 sh -c '" + pipeline + "'", "jalv-take.log");
        std::string status;
        std::getline (std::ifstream (statusFile), status);
        ASSERT_EQ (status, "0") << "the take's exit status (3: an xrun)\n" << logOf ("jalv-take.log");
        expectSameAudio (take, reference (settings, leadIn));
    }
}
