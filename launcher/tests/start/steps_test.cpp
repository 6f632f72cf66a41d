// The start sequence with each of its handed-over steps failing in turn.
#include <gtest/gtest.h>

#include "core/install_jobs.hpp"
#include "start/start.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

namespace {

// Installation and provisioning that record their calls and fail at one of them.
struct Script {
  std::string failAt;
  std::vector<std::string> calls;
  std::vector<std::string> holds;  // what blockDownloads was given ("" lifts the hold)
  Error step(const std::string& name) {
    calls.push_back(name);
    return name == failAt ? Error::make("broke: " + name) : Error{};
  }
};

struct ScriptedInstallation final : Installation {
  Script& s;
  explicit ScriptedInstallation(Script& sc) : s(sc) {}
  Error setup() override { return s.step("setup"); }
  Error setupRest() override { return s.step("setupRest"); }
  bool installed() override { return true; }
  void blockDownloads(const Error& e) override { s.holds.push_back(e ? e.message() : ""); }
};

struct ScriptedProvisioning final : Provisioning {
  Script& s;
  explicit ScriptedProvisioning(Script& sc) : s(sc) {}
  Error pullOllamaModels() override { return s.step("pull"); }
  Error bootstrap() override { return s.step("bootstrap"); }
};

struct StepCase {
  std::string failAt;
  Phase phase;
  std::vector<std::string> calls;
  std::vector<std::string> holds;
  std::vector<bool> running;  // ollama, comfyui, redis, openwebui at the end
  bool pullBox = false;       // the pull's failure is shown, the start goes on
};

// Test names and failure lines show the failing step, not the case's bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << (c.failAt.empty() ? "no failure" : "failing " + c.failAt); }

class StartSteps : public ::testing::TestWithParam<StepCase> {};

}  // namespace

TEST_P(StartSteps, AFailingStepEndsTheStartWhereItShould) {
  const StepCase& c = GetParam();
  Script script;
  script.failAt = c.failAt;
  ScriptedInstallation install(script);
  ScriptedProvisioning provision(script);
  Studio st(true, {}, {&install, &provision});
  startAll(*st.launcher);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, c.phase);
  EXPECT_EQ(snap.errMsg, c.phase == phaseError ? "broke: " + c.failAt : "");
  EXPECT_EQ(script.calls, c.calls);
  EXPECT_EQ(script.holds, c.holds);
  auto svcs = *st.app->services();
  ASSERT_EQ(svcs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(svcs[i]->Running(), c.running[i]) << svcs[i]->Name;
  bool box = false;
  for (auto& b : st.shownBoxes()) box = box || b.title == "Локальная LLM не скачалась";
  EXPECT_EQ(box, c.pullBox);
  EXPECT_EQ(st.launcherLog().find("running\n") != std::string::npos, c.phase == phaseRunning);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, StartSteps,
    ::testing::Values(
        StepCase{"", phaseRunning, {"setup", "pull", "setupRest", "bootstrap"}, {}, {true, true, true, true}},
        StepCase{"setup", phaseError, {"setup"}, {"broke: setup"}, {false, false, false, false}},
        StepCase{"pull", phaseRunning, {"setup", "pull", "setupRest", "bootstrap"}, {}, {true, true, true, true}, true},
        StepCase{"setupRest", phaseError, {"setup", "pull", "setupRest"}, {"broke: setupRest"}, {true, false, false, false}},
        StepCase{"bootstrap", phaseError, {"setup", "pull", "setupRest", "bootstrap"}, {}, {true, true, true, true}}),
    [](const auto& info) { return info.param.failAt.empty() ? std::string("none") : info.param.failAt; });

TEST(StartSteps, ABadPortInTheSettingsStopsTheStartBeforeAnyService) {
  Script script;
  ScriptedInstallation install(script);
  ScriptedProvisioning provision(script);
  Studio st(true, {}, {&install, &provision});
  ASSERT_FALSE(writeSettings(st.app->p.Settings, {{"COMFYUI_PORT", "x"}}));
  startAll(*st.launcher);
  EXPECT_EQ(st.app->snapshot().errMsg, "COMFYUI_PORT: неверный порт \"x\" в settings.env");
  EXPECT_EQ(script.calls, std::vector<std::string>{"setup"});
  auto svcs = st.app->services();
  for (auto& s : *svcs) EXPECT_FALSE(s->Running()) << s->Name;
}
