#pragma once

#include <lv2/core/lv2.h>

#include <cstring>

namespace velmo_lv2
{
/** The data of the host feature with this URI, or null when the host does not offer it. */
inline void* findFeature (const LV2_Feature* const* features, const char* uri) noexcept
{
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return (*f)->data;
    return nullptr;
}
} // namespace velmo_lv2
