#pragma once
// The DT28xx models the virtual board can be: their facts, as the table in
// virtual_board.h lists them. The platform settings check board.model here.
#include <cstdint>
#include <string>

namespace platform {

struct board_model {
    const char* name;
    uint16_t bit;
    uint16_t inputs;
    bool differential;
    int resolution;
    int coding;
    int transfer;
    double max_aggregate_hz;
    uint16_t gains[4];  // 0 = unused slot
};

// The model of that name, or null.
const board_model* find_board_model(const std::string& name);

}  // namespace platform
