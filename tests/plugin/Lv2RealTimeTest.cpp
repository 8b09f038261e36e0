// velmo.lv2's run() as lv2lint's run test looks at it: no allocation, no free(), no mutex,
// no write() on the audio thread, with every port moving between calls. This binary exports
// its replacements of operator new (the tests' counting allocator), free(),
// pthread_mutex_lock and write(), so the calls the loaded plug-in makes arrive here.
#include "Lv2TestHost.h"
#include "RealTimeWatch.h"
#include "lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmo_test;

TEST (Lv2RealTime, RunAllocatesNothingLocksNothingAndWritesNothing)
{
    // The counters see what the plug-in does: its panel's state save allocates and locks.
    Lv2Plugin plugin ({48000.0, 512});
    const auto saving = watch ([&] { plugin.saveState(); });
    EXPECT_GT (saving.allocations, 0);
    EXPECT_GT (saving.locks, 0);
    EXPECT_GT (saving.frees, 0);

    constexpr int longest = 2048;
    std::vector<float> x (longest * 8);
    uint32_t noise = 3;
    for (size_t i = 0; i < x.size(); ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        x[i] = (float) (0.3 * std::sin ((double) i * 0.02) + 0.2 * ((double) (noise >> 8) / (double) (1u << 24) - 0.5));
    }
    const uint32_t numPorts = lilv_plugin_get_num_ports (plugin.plugin);
    std::vector<float> minimum (numPorts), maximum (numPorts);
    lilv_plugin_get_port_ranges_float (plugin.plugin, minimum.data(), maximum.data(), nullptr);
    std::vector<float> left (longest), right (longest), outL (longest), outR (longest);
    lilv_instance_connect_port (plugin.instance, plugin.index ("in_left"), left.data());
    lilv_instance_connect_port (plugin.instance, plugin.index ("in_right"), right.data());
    lilv_instance_connect_port (plugin.instance, plugin.index ("out_left"), outL.data());
    lilv_instance_connect_port (plugin.instance, plugin.index ("out_right"), outR.data());

    RealTimeCalls running;
    for (int round = 0; round < 200; ++round)
    {
        // Each round moves one port across its declared range (every control port in turn,
        // FREQUENCY in hertz, the enabled port too), and some rounds run longer than the
        // block size the host announced.
        const uint32_t port = velmo_lv2::controlPort (round % velmo_lv2::numControls);
        const float position = (float) ((round * 37) % 101) / 100.0f;
        plugin.values[port] = std::round (minimum[port] + position * (maximum[port] - minimum[port]));
        if (maximum[port] - minimum[port] > 10.0f)
            plugin.values[port] = minimum[port] + position * (maximum[port] - minimum[port]);
        const int offset = (round % 8) * longest;
        std::copy (x.begin() + offset, x.begin() + offset + longest, left.begin());
        std::copy (x.begin() + offset, x.begin() + offset + longest, right.begin());
        const uint32_t n = round % 5 == 4 ? (uint32_t) longest : (uint32_t) (64 + round % 300);

        running += watch ([&] { lilv_instance_run (plugin.instance, n); });
    }
    EXPECT_EQ (running.allocations, 0);
    EXPECT_EQ (running.frees, 0) << "free (nullptr) included: checkers report any call";
    EXPECT_EQ (running.locks, 0);
    EXPECT_EQ (running.writes, 0);
}
