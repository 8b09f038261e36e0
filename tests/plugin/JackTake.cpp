// velmo_jack_take: plays a WAV file into the input ports of a JACK client (a plug-in host such
// as jalv) and records that client's output ports, sample-aligned to the file, into another
// WAV file. It lets a test compare what a JACK host makes of a file with velmo-render.
//
//   velmo_jack_take --server NAME [--lead-in FRAMES] --send PORT... --receive PORT... IN OUT
//
// The file starts FRAMES after both ends are connected (silence before), and OUT holds as
// many frames as IN, from the cycle frame at which IN's first sample was played. Two clients,
// a player and a recorder, so that JACK runs them in the order player, host, recorder within
// each cycle: jack_last_frame_time() is then the same for the sample played and the sample
// recorded.
//
// The take runs with the server in freewheel mode (jack_set_freewheel): each cycle starts as
// soon as the last one has finished, so there is no deadline for a busy machine to miss and
// no xrun to misalign the take, and a take lasts as long as the processing, not as the file.
// Nothing here waits for a fixed time: every wait ends on what it waits for, on the server
// shutting down, or on the host closing the pipe that feeds its console (our stdout).
//
// Exit status: 0 recorded; 1 failed (ports, server, host, files); 2 bad command line; 3 the
// server reported an xrun during the take anyway, so the take may not be sample-aligned.
#include "WavFile.h"

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace
{
struct Options
{
    std::string server, input, output;
    jack_nframes_t leadIn = 48000;
    std::vector<std::string> sends, receives;
};

bool parse (int argc, char** argv, Options& options)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--server" && hasValue)
            options.server = argv[++i];
        else if (arg == "--lead-in" && hasValue)
        {
            char* end = nullptr;
            const auto frames = std::strtoul (argv[++i], &end, 10);
            if (*end != '\0' || frames > 48000u * 60u)
                return false;
            options.leadIn = (jack_nframes_t) frames;
        }
        else if (arg == "--send" && hasValue)
            options.sends.push_back (argv[++i]);
        else if (arg == "--receive" && hasValue)
            options.receives.push_back (argv[++i]);
        else if (arg.rfind ("--", 0) == 0)
            return false;
        else
            files.push_back (arg);
    }
    if (files.size() != 2 || options.server.empty() || options.sends.empty() || options.receives.empty())
        return false;
    options.input = files[0];
    options.output = files[1];
    return true;
}

/** State shared by the two process callbacks and the main thread. */
struct Take
{
    std::vector<std::vector<float>> clip, recording; // per channel, both as long as the file
    std::vector<jack_port_t*> playerPorts, recorderPorts;
    std::atomic<bool> armed{false}, done{false}, xrun{false}, freewheeling{false}, serverGone{false};
    std::atomic<jack_nframes_t> startFrame{0};
    std::atomic<bool> started{false};
    jack_nframes_t leadIn = 0;
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;

    size_t length() const { return clip.empty() ? 0 : clip[0].size(); }
};

// Audio thread (the player client's): silence until armed, then the file from startFrame.
int playCycle (jack_nframes_t frames, void* arg)
{
    auto& take = *static_cast<Take*> (arg);
    const jack_nframes_t now = jack_last_frame_time (take.player);
    if (take.armed.load() && !take.started.load())
    {
        take.startFrame.store (now + take.leadIn);
        take.started.store (true);
    }
    for (size_t c = 0; c < take.playerPorts.size(); ++c)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (take.playerPorts[c], frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            // Frame times wrap at 2^32; the difference stays right as a signed 32-bit value.
            const auto at = (int32_t) (now + i - take.startFrame.load());
            const bool playing = take.started.load() && at >= 0 && (size_t) at < take.length();
            out[i] = playing ? take.clip[c][(size_t) at] : 0.0f;
        }
    }
    return 0;
}

// Audio thread (the recorder client's): keeps the frames from startFrame on.
int recordCycle (jack_nframes_t frames, void* arg)
{
    auto& take = *static_cast<Take*> (arg);
    if (!take.started.load() || take.done.load())
        return 0;
    const jack_nframes_t now = jack_last_frame_time (take.recorder);
    const auto first = (int32_t) (now - take.startFrame.load());
    for (size_t c = 0; c < take.recorderPorts.size(); ++c)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (take.recorderPorts[c], frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            const int32_t at = first + (int32_t) i;
            if (at >= 0 && (size_t) at < take.length())
                take.recording[c][(size_t) at] = in[i];
        }
    }
    if (first + (int64_t) frames >= (int64_t) take.length())
        take.done.store (true);
    return 0;
}

// Counts the xruns while the take is recorded: connecting the clients and changing the
// server's mode, before and after, may well cause one, which misaligns nothing.
int onXrun (void* arg)
{
    auto& take = *static_cast<Take*> (arg);
    if (take.started.load() && !take.done.load())
        take.xrun.store (true);
    return 0;
}

// Called by the server (its notification thread) as freewheel mode starts and ends.
void onFreewheel (int starting, void* arg) { static_cast<Take*> (arg)->freewheeling.store (starting != 0); }

// Called by the server as it shuts down or throws the client out.
void onShutdown (void* arg) { static_cast<Take*> (arg)->serverGone.store (true); }

/** Whether the host that reads our stdout (the take feeds its console) has gone: a pipe
    whose reader has closed polls as an error. A stdout that is not a pipe never says so. */
bool hostGone()
{
    pollfd out{STDOUT_FILENO, 0, 0};
    return poll (&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

/** Waits, checking every 10 ms, until `holds` is true (returns true) or the server or the
    host has gone (returns false, saying why). */
template <typename Condition>
bool waitUntil (const Take& take, Condition holds, const char* what)
{
    while (!holds())
    {
        if (take.serverGone.load() || hostGone())
        {
            std::fprintf (stderr,
                          "velmo_jack_take: the %s went away while waiting for %s\n",
                          take.serverGone.load() ? "server" : "host",
                          what);
            return false;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

jack_client_t* openClient (const char* name, const std::string& server)
{
    jack_status_t status{};
    auto* client =
        jack_client_open (name, (jack_options_t) (JackNoStartServer | JackServerName), &status, server.c_str());
    if (client == nullptr)
        std::fprintf (stderr, "velmo_jack_take: cannot open a client on JACK server '%s'\n", server.c_str());
    return client;
}

bool registerPorts (Take& take, size_t sends, size_t receives)
{
    for (size_t c = 0; c < sends; ++c)
        take.playerPorts.push_back (jack_port_register (
            take.player, ("out_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (size_t c = 0; c < receives; ++c)
        take.recorderPorts.push_back (jack_port_register (
            take.recorder, ("in_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    for (auto* port : take.playerPorts)
        if (port == nullptr)
            return false;
    for (auto* port : take.recorderPorts)
        if (port == nullptr)
            return false;
    return true;
}

// JACK's messages, but for the refusals expected while the host has registered its ports and
// not yet activated its client.
std::atomic<bool> quietJack{false};
void printJackError (const char* message)
{
    if (!quietJack.load())
        std::fprintf (stderr, "velmo_jack_take: JACK: %s\n", message);
}

/** Connects two ports once JACK takes the connection: a host registers its ports before it
    activates its client, and JACK refuses to connect the ports of an inactive client. */
bool connectOnceActive (const Take& take, jack_client_t* client, const std::string& from, const std::string& to)
{
    quietJack.store (true);
    const bool connected = waitUntil (
        take,
        [&]
        {
            const int result = jack_connect (client, from.c_str(), to.c_str());
            return result == 0 || result == EEXIST;
        },
        ("a connection from " + from + " to " + to).c_str());
    quietJack.store (false);
    return connected;
}

/** Waits for the host's ports to appear, then connects them. */
bool connectHost (Take& take, const Options& options)
{
    std::vector<std::string> all = options.sends;
    all.insert (all.end(), options.receives.begin(), options.receives.end());
    for (const auto& name : all)
        if (!waitUntil (
                take,
                [&] { return jack_port_by_name (take.player, name.c_str()) != nullptr; },
                ("port " + name).c_str()))
            return false;
    for (size_t c = 0; c < options.sends.size(); ++c)
        if (!connectOnceActive (take, take.player, jack_port_name (take.playerPorts[c]), options.sends[c]))
            return false;
    for (size_t c = 0; c < options.receives.size(); ++c)
        if (!connectOnceActive (take, take.recorder, options.receives[c], jack_port_name (take.recorderPorts[c])))
            return false;
    return true;
}

/** Switches the server's freewheel mode and waits until the server says it has. */
bool setFreewheel (Take& take, bool on)
{
    if (jack_set_freewheel (take.player, on ? 1 : 0) != 0)
    {
        std::fprintf (stderr, "velmo_jack_take: the server refused to %s freewheel mode\n", on ? "enter" : "leave");
        return false;
    }
    return waitUntil (
        take, [&] { return take.freewheeling.load() == on; }, "freewheel mode to change");
}

int runTake (const Options& options, Take& take)
{
    jack_set_error_function (printJackError);
    take.player = openClient ("velmo-take-player", options.server);
    take.recorder = openClient ("velmo-take-recorder", options.server);
    if (take.player == nullptr || take.recorder == nullptr)
        return 1;
    jack_set_process_callback (take.player, playCycle, &take);
    jack_set_process_callback (take.recorder, recordCycle, &take);
    jack_set_xrun_callback (take.player, onXrun, &take);
    jack_set_xrun_callback (take.recorder, onXrun, &take);
    jack_set_freewheel_callback (take.player, onFreewheel, &take);
    jack_on_shutdown (take.player, onShutdown, &take);
    jack_on_shutdown (take.recorder, onShutdown, &take);
    if (!registerPorts (take, options.sends.size(), options.receives.size()) || jack_activate (take.player) != 0
        || jack_activate (take.recorder) != 0 || !connectHost (take, options))
    {
        std::fprintf (stderr, "velmo_jack_take: cannot set up the clients or connect them\n");
        return 1;
    }
    // Freewheeling before the take is armed: an xrun as the mode changes misaligns nothing.
    if (!setFreewheel (take, true))
        return 1;
    take.armed.store (true);
    const bool finished = waitUntil (
        take, [&] { return take.done.load(); }, "the take to end");
    const bool realTimeAgain = setFreewheel (take, false);
    jack_deactivate (take.recorder);
    jack_deactivate (take.player);
    if (!finished || !realTimeAgain)
        return 1;
    return take.xrun.load() ? 3 : 0;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (!parse (argc, argv, options))
    {
        std::fprintf (stderr,
                      "usage: velmo_jack_take --server NAME [--lead-in FRAMES] --send PORT... "
                      "--receive PORT... IN.wav OUT.wav\n");
        return 2;
    }
    const auto input = velmo_test::readWav (options.input);
    if (!input || (size_t) input->channels != options.sends.size())
    {
        std::fprintf (
            stderr, "velmo_jack_take: '%s' is not a WAV file with one channel a send port\n", options.input.c_str());
        return 1;
    }

    Take take;
    take.leadIn = options.leadIn;
    for (const auto& channel : input->samples)
        take.clip.emplace_back (channel.begin(), channel.end());
    take.recording.assign (options.receives.size(), std::vector<float> (take.length(), 0.0f));

    const int status = runTake (options, take);
    const double sampleRate = take.player != nullptr ? jack_get_sample_rate (take.player) : input->sampleRate;
    for (auto* client : {take.recorder, take.player})
        if (client != nullptr)
            jack_client_close (client);
    if (status == 1)
        return 1;

    velmo_test::Wav recorded;
    recorded.channels = (int) take.recording.size();
    recorded.sampleRate = sampleRate;
    recorded.bits = 32;
    recorded.isFloat = true;
    for (const auto& channel : take.recording)
        recorded.samples.emplace_back (channel.begin(), channel.end());
    if (!velmo_test::writeWav (options.output, recorded, true))
    {
        std::fprintf (stderr, "velmo_jack_take: cannot write '%s'\n", options.output.c_str());
        return 1;
    }
    return status;
}
