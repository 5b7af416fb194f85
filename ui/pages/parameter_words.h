#pragma once
// The parameter words of the loaded image as the pages address them: word n is
// the parameter with key base + n, base being the layout's key of word 0
// (g_ParamBaseKey once an image is loaded). No widget here.

#include "image/firmware_image.h"

#include <cstdint>

namespace zelpro {

class ParameterWords {
public:
    // map must outlive this view.
    ParameterWords(ParameterMap& map, uint32_t baseKey) : map_(&map), baseKey_(baseKey) {}

    // Insert-on-miss, as the pages read and write words: an absent word is added
    // with value 0 (and so is saved with the image).
    uint32_t& operator[](int n) { return (*map_)[baseKey_ + uint32_t(n)]; }

    // Without inserting: whether the image holds word n.
    bool Holds(int n) const { return map_->contains(baseKey_ + uint32_t(n)); }
    // Without inserting: word n, 0 when the image lacks it.
    uint32_t Value(int n) const
    {
        const auto word = map_->find(baseKey_ + uint32_t(n));
        return word != map_->end() ? word->second : 0;
    }

    uint32_t BaseKey() const { return baseKey_; }
    ParameterMap& Map() { return *map_; }

private:
    ParameterMap* map_;
    uint32_t baseKey_;
};

} // namespace zelpro
