/*
 * Runs one named job at a time on a detached thread and keeps its latest text for the page to
 * poll; the record stays after the end, holding the result or the error. A second part answers for
 * an update feature this build lacks.
 */
#include "panel/jobs.hpp"

#include <thread>

#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"

namespace tavro {

Error JobBoard::runJob(const std::string& name, Work work) {
  {
    std::lock_guard l(rec_->mu);
    // Checked and claimed under one lock, so two callers cannot both start a job.
    if (rec_->job.running) return Error::make(T("Уже выполняется: ") + rec_->job.name);
    rec_->job = {name, T("Проверяю…"), true};
  }
  platform::guardedThread([rec = rec_, name, work = std::move(work)] {
    Progress progress = [rec](const std::string& text) {
      std::lock_guard l(rec->mu);
      rec->job.text = text;
    };
    // Stands as the result when the caller passed an empty function.
    Result<std::string> r{{}, Error::make("no work")};
    if (work) r = work(progress);
    std::lock_guard l(rec->mu);
    // Replaces the last progress text and frees the board in one step.
    rec->job = {name, r.err ? T("Ошибка: ") + r.err.message() : r.value, false};
  }).detach();
  return {};
}

webJob JobBoard::currentJob() const {
  std::lock_guard l(rec_->mu);
  return rec_->job;
}

namespace {

class NoUpdates final : public Updates {
 public:
  std::optional<ojson> pendingUpdate(const std::string&) override { return std::nullopt; }
  // no check is made, so none is reported as done
  Result<std::optional<ojson>> refreshUpdate(const std::string&) override {
    return {std::nullopt, Error::make(T("нет в этой сборке"))};
  }
  Error startUpdate() override { return Error::make(T("нет в этой сборке")); }
};

}  // namespace

Updates& noUpdates() {
  static NoUpdates u;
  return u;
}

}  // namespace tavro
