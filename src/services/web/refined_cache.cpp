/*
 * Remembers one refined origin per path and checks it against the file's size and modification
 * time at each call. The mutex guards the options, the map and the generation, but is released
 * during the refining itself, so two requests may refine the same file at once.
 */
#include "services/web/refined_cache.h"

#include <system_error>

namespace web {

void refined_cache::set_options(std::optional<qkexport::refine_options> options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = std::move(options);
    made_.clear();
    ++generation_;
}

std::optional<qkexport::refined_origin> refined_cache::of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    std::optional<qkexport::refine_options> options;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!options_) return std::nullopt;
        const auto known = made_.find(path);
        if (known != made_.end() && known->second.size == size && known->second.modified == modified)
            return known->second.origin;
        options = options_;
        generation = generation_;
    }
    // Outside the lock: refining takes long, and other requests go on meanwhile.
    qkexport::refined_origin origin;
    try {
        origin = qkexport::refine_event(qkexport::load_event(path), *options);
    } catch (const qkexport::export_error&) {
        // Failures are not stored, so the next call tries again.
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // If set_options() ran meanwhile, the generations differ: the caller still gets this origin,
    // but it is not kept.
    if (generation == generation_) made_[path] = entry{size, modified, origin};
    return origin;
}

}  // namespace web
