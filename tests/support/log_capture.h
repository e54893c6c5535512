#pragma once
// What one logger writes, kept for a test to look at.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamsorin::test {

// Log lines of one logger, kept while the object lives. The logger lets info
// records through meanwhile, whatever level the run chose.
class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger)
      : logger_(logger), sink_(std::make_shared<Sink>()), level_(logger.level()) {
    logger_.sinks().push_back(sink_);
    logger_.set_level(std::min(level_, spdlog::level::info));
  }
  ~LogCapture() {
    logger_.set_level(level_);
    auto& sinks = logger_.sinks();
    std::erase(sinks, sink_);
  }
  bool contains(const std::string& text) const {
    std::lock_guard lk(sink_->lines_mu);
    for (const auto& l : sink_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(lines_mu);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace tamsorin::test
