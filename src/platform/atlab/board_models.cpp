/*
 * Holds the fixed table of board models and looks one up by name. The lookup hands out pointers
 * into the constant table, so they stay valid for the whole run and nobody frees them.
 */
#include "platform/atlab/board_models.h"

namespace platform {
namespace {

constexpr board_model models[] = {
    {"DT2828", 1, 4, false, 12, 0, 1, 100000.0, {1, 0, 0, 0}},
    {"DT2827", 2, 4, true, 16, 0, 1, 100000.0, {1, 0, 0, 0}},
    {"DT2821-F-8DI", 4, 8, true, 12, 0, 2, 150000.0, {1, 2, 4, 8}},
    {"DT2821-F-16SE", 8, 16, false, 12, 0, 2, 150000.0, {1, 2, 4, 8}},
    {"DT2821", 16, 16, false, 12, 0, 1, 50000.0, {1, 2, 4, 8}},
    {"DT2821_G_DI", 32, 8, true, 12, 0, 2, 250000.0, {1, 2, 4, 8}},
    {"DT2821_G_SE", 64, 16, false, 12, 0, 2, 250000.0, {1, 2, 4, 8}},
    {"DT2823", 128, 4, true, 16, 2, 1, 100000.0, {1, 0, 0, 0}},
    {"DT2825", 256, 16, false, 12, 0, 1, 45000.0, {1, 10, 100, 500}},
    {"DT2824_PGH", 512, 16, false, 12, 0, 1, 50000.0, {1, 2, 4, 8}},
    {"DT2824_PGL", 1024, 16, false, 12, 0, 1, 50000.0, {1, 10, 100, 500}},
    {"DT2829", 2048, 8, true, 16, 2, 1, 100000.0, {1, 2, 4, 8}},
};

}  // namespace

// Compares exactly, case included, so "dt2821" finds nothing. Callers must be ready for null
// unless they pass a name known to be in the table.
const board_model* find_board_model(const std::string& name) {
    for (const board_model& m : models)
        if (name == m.name) return &m;
    return nullptr;
}

}  // namespace platform
