#pragma once
// The refined origins of the event files the web serves, made once per file
// and again only when its size or modification time changes, so that a page
// view or a query does not refine every event anew.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "refined_origin.h"

namespace web {

class refined_cache {
public:
    // Off, or on with new options: what was made before is forgotten.
    void set_options(std::optional<qkexport::refine_options> options);

    // The refined origin of an event file when refining is on and the file
    // can be read; nullopt otherwise.
    std::optional<qkexport::refined_origin> of(const std::string& path);

private:
    struct entry {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        qkexport::refined_origin origin;
    };
    std::mutex mutex_;
    std::optional<qkexport::refine_options> options_;
    unsigned generation_ = 0;  // of the options, so that a refining under old ones is not kept
    std::map<std::string, entry> made_;
};

}  // namespace web
