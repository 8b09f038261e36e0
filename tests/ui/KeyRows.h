#pragma once

// The panel's rows of choice keys, each key's cap with its lit sprite, for tests that check the
// tables against each other. Listed here apart from keyGroups, so a group that points at
// another row's caps shows.
#include "SpriteTables.h"

#include <iterator>

namespace velmo_ui_test
{
struct KeyRow
{
    const char* paramID;
    const velmo_ui::HitRect* caps;
    const velmo_ui::Spr* keys;
    int count;
};

inline constexpr KeyRow choiceKeyRows[]{
    {velmo_params::listenMode.id,
     velmo_ui::hit_listenMode,
     velmo_ui::key_listenMode,
     (int) std::size (velmo_ui::key_listenMode)},
    {velmo_params::listenType.id,
     velmo_ui::hit_listenType,
     velmo_ui::key_listenType,
     (int) std::size (velmo_ui::key_listenType)},
    {velmo_params::response.id,
     velmo_ui::hit_response,
     velmo_ui::key_response,
     (int) std::size (velmo_ui::key_response)},
    {velmo_params::speed.id, velmo_ui::hit_speed, velmo_ui::key_speed, (int) std::size (velmo_ui::key_speed)},
};
} // namespace velmo_ui_test
