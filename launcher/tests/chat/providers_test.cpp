#include "chat/providers.hpp"

#include <gtest/gtest.h>

#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

namespace {

void set(Studio& st, const EnvMap& m) { st.app->setConfig(std::make_shared<const Config>(st.app->config()->with(m))); }

}  // namespace

struct CloudCase {
  EnvMap settings;
  cloudModels want;
};
class Cloud : public ::testing::TestWithParam<CloudCase> {};
TEST_P(Cloud, PresetsFallBackInTheirOrder) {
  Studio st(false);
  EnvMap base{{"XAI_API_KEY", ""}, {"OPENROUTER_API_KEY", ""}, {"LOCAL_MODEL", "qwen3:8b"}, {"DEFAULT_PRESET", "local"}};
  for (auto& [k, v] : GetParam().settings) base[k] = v;
  set(st, base);
  cloudModels got = cloud(*st.app->config(), currentLocalModel(*st.launcher, *st.app->config()));
  const cloudModels& w = GetParam().want;
  EXPECT_EQ(got.Grok, w.Grok);
  EXPECT_EQ(got.Cloud, w.Cloud);
  EXPECT_EQ(got.Free, w.Free);
  EXPECT_EQ(got.Default, w.Default);
  EXPECT_EQ(got.Note, w.Note);
}
INSTANTIATE_TEST_SUITE_P(
    Settings, Cloud,
    ::testing::Values(
        CloudCase{{}, {"", "", "", "tavro-local", ""}},
        CloudCase{{{"LOCAL_MODEL", ""}, {"DEFAULT_PRESET", ""}}, {"", "", "", "tavro-local", ""}},
        CloudCase{{{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "openrouter/free"}, {"FREE_MODEL", "openrouter/free"},
                   {"DEFAULT_PRESET", "free"}},
                  {"", "openrouter/free", "", "tavro-cloud", "по умолчанию tavro-cloud вместо tavro-free"}},
        CloudCase{{{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "x-ai/grok-4.3"}, {"DEFAULT_PRESET", "grok"}},
                  {"", "x-ai/grok-4.3", "openrouter/free", "tavro-cloud", "по умолчанию tavro-cloud вместо tavro-grok"}},
        CloudCase{{{"DEFAULT_PRESET", "Grok"}}, {"", "", "", "tavro-local", "по умолчанию tavro-local вместо tavro-Grok"}},
        CloudCase{{{"XAI_API_KEY", "x"}, {"DEFAULT_PRESET", "grok"}, {"LOCAL_MODEL", "qwen3:8b"}},
                  {"", "", "", "tavro-local",
                   "xAI недоступен (проверка ключа xAI в этой сборке ещё недоступна); по умолчанию tavro-local вместо "
                   "tavro-grok"}}));
