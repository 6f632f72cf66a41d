#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/comfy_args.hpp"
#include "core/settings.hpp"
#include "support/testutil.hpp"
#include "tavro/i18n.hpp"

using namespace tavro;

namespace tavro {
const char* launcherTextTable();
}

namespace {

struct ParserOption {
  std::string takes;  // "-", "1", "?", "*" or "+"
  std::vector<std::string> choices;
};

// The pinned ComfyUI's parser as the fixture records it.
std::map<std::string, ParserOption> parserOptions() {
  std::ifstream in(std::filesystem::path(TAVRO_SOURCE_DIR) / "launcher/tests/fixtures/comfyui/cli_args.txt");
  std::map<std::string, ParserOption> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, choices;
    ParserOption o;
    words >> name >> o.takes >> choices;
    if (choices.size() > 2) {
      std::istringstream list(choices.substr(1, choices.size() - 2));
      for (std::string c; std::getline(list, c, ',');) o.choices.push_back(c);
    }
    out[name.substr(2)] = o;
  }
  return out;
}

const char* nargsOf(ComfySwitch::Takes t) {
  switch (t) {
    case ComfySwitch::Takes::nothing: return "-";
    case ComfySwitch::Takes::value: return "1";
    case ComfySwitch::Takes::maybeValue: return "?";
    case ComfySwitch::Takes::values: return "*+";
  }
  return "";
}

}  // namespace

// The launcher reads COMFYUI_ARGS with the switches of the ComfyUI it installs: the same
// names (abbreviations are resolved among all of them), the same values after each.
TEST(ComfyLaunchFlags, TheSwitchListIsThePinnedParsers) {
  auto parser = parserOptions();
  ASSERT_GT(parser.size(), 50u);
  std::set<std::string> ours;
  for (const auto& s : comfySwitches()) {
    std::string name(s.name);
    ours.insert(name);
    SCOPED_TRACE(name);
    auto it = parser.find(name);
    ASSERT_NE(it, parser.end()) << "not a switch of the pinned ComfyUI";
    EXPECT_NE(std::string(nargsOf(s.takes)).find(it->second.takes), std::string::npos) << it->second.takes;
    EXPECT_EQ(std::vector<std::string>(s.choices.begin(), s.choices.end()), it->second.choices);
  }
  for (const auto& [name, o] : parser) EXPECT_TRUE(ours.count(name)) << "--" << name << " is missing from the list";
}

// Only what the studio allows passes, as ComfyUI's parser would read it; everything else is
// refused with the word and the reason.
TEST(ComfyLaunchFlags, OnlyAllowedSwitchesWithTheValuesTheyTake) {
  registerTextTable(launcherTextTable());
  setLang("en");
  struct Case {
    const char* args;
    const char* refusal;  // "" when taken
  } cases[] = {
      {"", ""},
      {"--lowvram --fp16-vae", ""},
      {"--lowv", ""},  // an abbreviation of one switch
      {"--preview-method taesd", ""},
      {"--preview-method=auto", ""},
      {"--reserve-vram -1.5", ""},  // a negative number is a value
      {"--verbose", ""},
      {"--verbose INFO --log-stdout", ""},
      {"--verbose=WARNING", ""},
      {"--fast", ""},
      {"--fast fp16_accumulation autotune --cpu", ""},
      {"--cuda-device 1 --highvram", ""},
      // what the studio sets, or what would change what it relies on
      {"--models-directory /srv/models", "--models-directory changes the address, port"},
      {"--models-dir=/srv/models", "--models-dir changes"},
      {"--enable-manager", "--enable-manager changes"},
      {"--comfy-api-base http://127.0.0.1:1", "--comfy-api-base changes"},
      {"--listen", "--listen changes"},
      {"--lis=0.0.0.0", "--lis changes"},
      // what the studio itself sets on the command line, in the other spellings argparse takes
      {"--port=9000", "--port changes"},
      {"--po 9000", "--po changes"},
      {"--base /x", "--base changes"},
      {"--extra /x.yaml", "--extra changes"},
      {"--out=/tmp", "--out changes"},
      {"--input-dir /tmp", "--input-dir changes"},
      {"--temp /tmp", "--temp changes"},
      {"--user /tmp", "--user changes"},
      {"--front-end-root=/x", "--front-end-root changes"},
      {"--front /x", "--front fits several flags"},
      {"--enable-cors", "--enable-cors changes"},
      {"--multi-user", "--multi-user changes"},
      {"--quick-test-for-ci", "--quick-test-for-ci changes"},
      {"--help", "--help changes"},
      // what ComfyUI's parser would refuse, or read otherwise than it looks
      {"--verbose DEBUG /tmp/comfy.log", "/tmp/comfy.log is not a flag"},
      {"--verbose LOUD", "--verbose does not take \"LOUD\"; it takes: DEBUG, INFO, WARNING, ERROR, CRITICAL"},
      {"--verbose=", "--verbose needs a value after it"},
      {"--enable-m", "--enable-m fits several flags: --enable-manager, --enable-manager-legacy-ui"},
      {"--fp16", "--fp16 fits several flags"},
      {"--made-up-switch", "--made-up-switch is not a flag ComfyUI knows"},
      {"--lowvram=1", "--lowvram takes no value"},
      {"--reserve-vram", "--reserve-vram needs a value after it"},
      {"--reserve-vram --lowvram", "--reserve-vram needs a value after it"},
      {"--fast turbo", "--fast does not take \"turbo\""},
      {"-lowvram", "-lowvram is not a flag"},
      {"--", "-- is not a flag"},
      {"lowvram", "lowvram is not a flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Error e = checkComfyArgs(c.args);
    if (!*c.refusal) {
      EXPECT_FALSE(e) << e.message();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(errBadSetting()));
    EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
  }
}
