#include "outputs/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "outputs/alert_facts.h"

namespace outputs {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds first_delay{1};
constexpr std::chrono::seconds longest_delay{60};
constexpr std::chrono::seconds end_limit{20};
// Posts waiting behind one that does not get through; beyond them the oldest
// is given up.
constexpr size_t most_waiting = 256;

struct post {
    std::string what;  // ADDRESS (STAGE NAME), as the reports name it
    std::string body;
    int attempts = 0;
    std::chrono::seconds delay = first_delay;
    clock_type::time_point due{};
};

size_t discard_answer(char*, size_t size, size_t count, void*) { return size * count; }

class webhook final : public consumer {
public:
    explicit webhook(const platform::alert_settings& settings) : settings_(settings) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    ~webhook() override {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    webhook(const webhook&) = delete;
    webhook& operator=(const webhook&) = delete;

    const char* name() const override { return "webhook"; }
    bool wants_buffers() const override { return false; }
    std::chrono::milliseconds tick_interval() const override { return std::chrono::milliseconds(100); }

    void begin(const recording_facts&) override {
        curl_ = curl_easy_init();
        if (curl_ == nullptr) {
            report(report_kind::warning, name(), "the HTTP library cannot be set up; nothing is posted\n");
            return;
        }
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        const auto limit = static_cast<long>(std::max(1.0, settings_.timeout_seconds * 1000.0));
        curl_easy_setopt(curl_, CURLOPT_URL, settings_.webhook.c_str());
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, limit);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard_answer);
    }

    void file(const file_notice& notice) override {
        if (curl_ == nullptr) return;
        for (const char* stage : alert_stages(notice)) wait_in_line(stage, notice);
        send_due();
    }

    void tick() override { send_due(); }

    void end() override {
        const auto limit = clock_type::now() + end_limit;
        while (!waiting_.empty() && waiting_.front().due <= limit) {
            std::this_thread::sleep_until(waiting_.front().due);
            send_due();
        }
        for (const post& p : waiting_) report(report_kind::warning, name(), p.what + " is given up at the end\n");
        waiting_.clear();
    }

private:
    void wait_in_line(const char* stage, const file_notice& notice) {
        if (waiting_.size() >= most_waiting) {
            report(report_kind::warning, name(), waiting_.front().what + " is given up: too many posts wait\n");
            waiting_.pop_front();
        }
        post p;
        p.what = settings_.webhook + " (" + stage + " " + notice.name + ")";
        p.body = alert_json(alert_facts(stage, notice));
        p.due = clock_type::now();
        waiting_.push_back(std::move(p));
    }

    void send_due() {
        while (!waiting_.empty() && waiting_.front().due <= clock_type::now()) {
            post& p = waiting_.front();
            ++p.attempts;
            const std::string answer = send(p.body);
            if (answer.empty()) {
                waiting_.pop_front();
                continue;
            }
            if (p.attempts >= settings_.webhook_attempts) {
                report(report_kind::warning, name(),
                       p.what + " " + answer + "; given up after " + std::to_string(p.attempts) +
                           (p.attempts == 1 ? " attempt\n" : " attempts\n"));
                waiting_.pop_front();
                continue;
            }
            report(report_kind::warning, name(),
                   p.what + " " + answer + "; again in " + std::to_string(p.delay.count()) + " s\n");
            p.due = clock_type::now() + p.delay;
            p.delay = std::min(p.delay * 2, longest_delay);
        }
    }

    // Empty when the post was answered with 2xx (which is logged), else what
    // went wrong.
    std::string send(const std::string& body) {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        const CURLcode failed = curl_easy_perform(curl_);
        if (failed != CURLE_OK) return std::string("failed: ") + curl_easy_strerror(failed);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return "answered " + std::to_string(status);
        report(report_kind::note, name(), waiting_.front().what + " answered " + std::to_string(status) + "\n");
        return "";
    }

    const platform::alert_settings settings_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::deque<post> waiting_;
};

}  // namespace

std::unique_ptr<consumer> make_webhook(const platform::alert_settings& settings) {
    return std::make_unique<webhook>(settings);
}

}  // namespace outputs
