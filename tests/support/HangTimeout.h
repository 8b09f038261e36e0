#pragma once

namespace velmo_test
{
/** How long a test waits for something before it calls it a hang. Tests wait on what they are
    waiting for, not for a fixed time, so this bound only ends a genuine failure; it is long,
    a minute, for a machine whose cores other work holds while the tests run at a lower
    priority (scripts/test-under-load.sh). */
constexpr int hangTimeoutMs = 60000;
} // namespace velmo_test
