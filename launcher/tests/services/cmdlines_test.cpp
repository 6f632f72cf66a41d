#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "chat/chatstart.hpp"
#include "services/clients.hpp"
#include "services/cmdlines.hpp"
#include "services/toolenv.hpp"
#include "services/webui_config.hpp"
#include "services/webui_env.hpp"
#include "support/studio.hpp"
#include "tavro/testing/own_test.hpp"

using namespace tavro;
using namespace fakes;

namespace {

void set(Studio& st, const EnvMap& m) {
  st.app->setConfig(std::make_shared<const Config>(st.app->config()->with(m)));
  st.app->setEndpoints(Endpoints::of(*st.app->config()));
}

// The chat server's environment as the start composes it.
Result<std::vector<std::string>> chatEnv(Studio& st) {
  auto cfg = st.app->config();
  return webuiEnv(st.app->p, *cfg, st.app->endpoints(), webuiInputs(*st.launcher, *cfg));
}

// Ollama's command as the start builds it, sized by the card's tuning.
Command ollamaOf(Studio& st) {
  auto c = buildServices(*st.launcher)[0]->build();
  EXPECT_TRUE(c.ok()) << c.err.message();
  return c.value;
}

Result<Command> comfyOf(Studio& st) {
  return comfyCommand(st.app->p, *st.app->config(), st.app->endpoints().comfyui, st.launcher->card.snapshot().vendor);
}

std::map<std::string, std::string> envMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (auto& kv : env) {
    auto eq = kv.find('=');
    EXPECT_EQ(m.count(kv.substr(0, eq)), 0u) << "twice: " << kv;
    m[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return m;
}

}  // namespace

struct PlacementCase {
  std::string setting, placement;
  std::map<std::string, std::string> env;
};
class Placement : public ::testing::TestWithParam<PlacementCase> {};
TEST_P(Placement, SwitchShapesTheOllamaEnvironment) {
  Studio st(false);
  set(st, {{"LLM_PLACEMENT", GetParam().setting}});
  EXPECT_EQ(st.app->config()->llmPlacement(), GetParam().placement);
  EXPECT_EQ(llmPlacementEnv(st.app->config()->llmPlacement()), GetParam().env);
  auto env = envMap(ollamaOf(st).env);
  for (auto& [k, v] : GetParam().env) EXPECT_EQ(env[k], v);
  if (GetParam().placement == "gpu") {
    EXPECT_FALSE(env.count("LLAMA_ARG_FIT_TARGET") || env.count("HIP_VISIBLE_DEVICES"));
  }
}
INSTANTIATE_TEST_SUITE_P(Settings, Placement,
                         ::testing::Values(PlacementCase{" RAM ", "ram",
                                                         {{"CUDA_VISIBLE_DEVICES", "-1"},
                                                          {"HIP_VISIBLE_DEVICES", "-1"},
                                                          {"ROCR_VISIBLE_DEVICES", "-1"},
                                                          {"GGML_VK_VISIBLE_DEVICES", "-1"}}},
                                           PlacementCase{"Split", "split", {{"LLAMA_ARG_FIT_TARGET", "13312"}}},
                                           PlacementCase{"cpu", "gpu", {}}, PlacementCase{"", "gpu", {}}));

TEST(Commands, PcAccessAcceptsOnlyTrueOneYes) {
  Studio st(false);
  for (auto [v, on] : std::vector<std::pair<std::string, bool>>{
           {"YES", true}, {"TRUE", true}, {"1", true}, {"on", false}, {"y", false}, {" true", false}}) {
    set(st, {{"PC_ACCESS", v}});
    EXPECT_EQ(pcAccess(*st.app->config()), on) << v;
  }
}

TEST(Commands, OllamaCommandLineAndEnvironment) {
  ScopedEnv env;
  env.set("temp", "/old");  // dropped: its upper-cased name is overridden
  Studio st(false);
  Command c = ollamaOf(st);
  EXPECT_EQ(c.program, (st.root / "runtime/ollama/bin/ollama").string());
  EXPECT_EQ(c.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(c.dir, (st.root / "runtime").string());
  auto m = envMap(c.env);
  EXPECT_EQ(m["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(st.base));
  EXPECT_EQ(m["OLLAMA_MODELS"], (st.root / "data/ollama/models").string());
  EXPECT_EQ(m["OLLAMA_FLASH_ATTENTION"], "1");
  EXPECT_EQ(m["OLLAMA_KV_CACHE_TYPE"], "q8_0");
  EXPECT_EQ(m["OLLAMA_MAX_LOADED_MODELS"], "1");
  EXPECT_FALSE(m["OLLAMA_CONTEXT_LENGTH"].empty());
  EXPECT_FALSE(m["OLLAMA_KEEP_ALIVE"].empty());
  EXPECT_EQ(m["TEMP"], (st.root / "runtime/tmp").string());
  EXPECT_FALSE(m.count("temp"));
  EXPECT_EQ(m["PYTHONUNBUFFERED"], "1");
}

struct ComfyCase {
  std::string vendor, args, reserve;
  std::vector<std::string> tail;
};
class ComfyArgs : public ::testing::TestWithParam<ComfyCase> {};
TEST_P(ComfyArgs, CommandLineEndsWithTheUsersSwitches) {
  Studio st(false);
  set(st, {{"COMFYUI_ARGS", GetParam().args}, {"COMFYUI_RESERVE_VRAM_GB", GetParam().reserve}});
  st.launcher->card.set(CardInfo{16384, "card", GetParam().vendor, ""});
  auto c = comfyOf(st);
  ASSERT_TRUE(c.ok()) << c.err.message();
  std::vector<std::string> head{"-s", "main.py", "--listen", "127.0.0.1", "--port", std::to_string(st.base + 2),
                                "--base-directory", (st.root / "data/comfyui").string(), "--extra-model-paths-config",
                                (st.root / "data/comfyui/extra_model_paths.yaml").string(), "--disable-auto-launch",
                                "--preview-method", "none"};
  head.insert(head.end(), GetParam().tail.begin(), GetParam().tail.end());
  EXPECT_EQ(c.value.args, head);
  EXPECT_EQ(c.value.program, (st.root / "runtime/venv-comfyui/bin/python").string());
  EXPECT_EQ(c.value.dir, (st.root / "runtime/ComfyUI").string());
  auto m = envMap(c.value.env);
  EXPECT_EQ(m.count("MIOPEN_FIND_MODE"), GetParam().vendor == "amd" ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Cards, ComfyArgs,
    ::testing::Values(ComfyCase{"nvidia", "", "", {}},
                      ComfyCase{"nvidia", "--lowvram  --fp16-vae", "2", {"--reserve-vram", "2", "--lowvram", "--fp16-vae"}},
                      ComfyCase{"amd", "", "", {"--use-pytorch-cross-attention"}},
                      ComfyCase{"amd", "--use-split-cross-attention", "", {"--use-split-cross-attention"}},
                      ComfyCase{"amd", " --cpu\t", "1.5", {"--reserve-vram", "1.5", "--use-pytorch-cross-attention", "--cpu"}}));

// A stored COMFYUI_ARGS that a save would refuse (set by hand, or from before the check) stops
// the start with the reason instead of reaching ComfyUI, which takes the last of a switch.
TEST(Commands, ComfyArgsThatChangeWhatTheStudioSetsStopTheStart) {
  struct Case {
    const char* args;
    const char* refused;  // the word named, "" when taken
  } cases[] = {
      {"--listen", "--listen"},
      {"--lowvram --listen 0.0.0.0", "--listen"},
      {"--listen=0.0.0.0", "--listen"},
      {"--liste", "--liste"},
      {"--port 80", "--port"},
      {"--tls-keyfile k.pem --tls-certfile c.pem", "--tls-keyfile"},
      {"--enable-cors-header", "--enable-cors-header"},
      {"--base-directory /tmp", "--base-directory"},
      {"--output-directory /tmp", "--output-directory"},
      {"--input-directory /tmp", "--input-directory"},
      {"--temp-directory /tmp", "--temp-directory"},
      {"--user-directory /tmp", "--user-directory"},
      {"--extra-model-paths-config /tmp/x.yaml", "--extra-model-paths-config"},
      {"--front-end-root /tmp/ui", "--front-end-root"},
      {"--whitelist-custom-nodes x", "--whitelist-custom-nodes"},
      {"--lowvram --fp16-vae", ""},
      {"--preview-method auto", ""},
      {"--models-directory /srv/models", "--models-directory"},
      {"listen 0.0.0.0", "listen"},  // no switch: ComfyUI would refuse it and never start
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    Studio st(false);
    set(st, {{"COMFYUI_ARGS", c.args}});
    auto cmd = comfyOf(st);
    Error saved = checkComfyArgs(c.args);
    if (*c.refused) {
      EXPECT_FALSE(cmd.ok());
      EXPECT_EQ(cmd.err.message(), saved.message());
      EXPECT_NE(saved.message().find(std::string(c.refused) + " "), std::string::npos) << saved.message();
    } else {
      EXPECT_TRUE(cmd.ok()) << cmd.err.message();
      EXPECT_FALSE(saved);
    }
  }
}

TEST(Commands, AmdCustomRocmFamily) {
  Studio st(false);
  st.launcher->card.set(CardInfo{16384, "card", "amd", ""});
  testutil::put(st.root / "runtime/venv-comfyui/lib/python3.12/site-packages/rocm_sdk_libraries_custom/x", "");
  auto m = envMap(comfyOf(st).value.env);
  EXPECT_EQ(m["MIOPEN_FIND_MODE"], "FAST");
  EXPECT_EQ(m["ROCM_SDK_TARGET_FAMILY"], "custom");
}

TEST(Commands, ComfyUIRunsOnTheCardTheTuningWasChosenFor) {
  Studio st(false);
  CardInfo big{24576, "NVIDIA GeForce RTX 3090", "nvidia", ""};
  big.cudaIndex = 1;
  big.nvidiaCards = 2;
  st.launcher->card.set(big);
  // as the start builds it
  auto m = envMap(buildServices(*st.launcher)[1]->build().value.env);
  EXPECT_EQ(m["CUDA_DEVICE_ORDER"], "PCI_BUS_ID");
  EXPECT_EQ(m["CUDA_VISIBLE_DEVICES"], "1");
  // the user's own card choice stands; one card needs none
  set(st, {{"COMFYUI_ARGS", "--cuda-device 0"}});
  m = envMap(comfyCommand(st.app->p, *st.app->config(), st.app->endpoints().comfyui, "nvidia", 1).value.env);
  EXPECT_EQ(m.count("CUDA_VISIBLE_DEVICES"), 0u);
  set(st, {{"COMFYUI_ARGS", ""}});
  big.nvidiaCards = 1;
  big.cudaIndex = 0;
  st.launcher->card.set(big);
  m = envMap(buildServices(*st.launcher)[1]->build().value.env);
  EXPECT_EQ(m.count("CUDA_VISIBLE_DEVICES"), 0u);
  EXPECT_EQ(m.count("CUDA_DEVICE_ORDER"), 0u);
}

TEST(ModelPaths, SectionsFollowTheModelsFolders) {
  Studio st(false);
  ASSERT_FALSE(writeModelPaths(st.app->p, *st.app->config()));
  std::string text = testutil::get(st.app->p.ExtraPaths);
  EXPECT_EQ(text.rfind("# Written by Tavro Studio on every start from MODELS_DIR and EXTRA_MODELS_DIRS", 0), 0u);
  std::string tavro = "tavro:\n    base_path: \"" + (st.root / "data/comfyui/models").string() +
                      "\"\n    is_default: true\n    checkpoints: |\n        Stable-Diffusion\n        checkpoints\n"
                      "    diffusion_models: |\n        diffusion_models\n        unet\n        Stable-Diffusion\n";
  EXPECT_NE(text.find(tavro), std::string::npos) << text;
  EXPECT_EQ(text.find("downloads:"), std::string::npos);
  EXPECT_NE(text.find("    background_removal: |\n        background_removal\n"), std::string::npos);
  // another models folder becomes the default one, and the extra folders follow, numbered from 1
  testutil::TempDir other;
  set(st, {{"MODELS_DIR", (other / "models").string()}, {"EXTRA_MODELS_DIRS", "/mnt/a;/mnt/b"}});
  ASSERT_FALSE(writeModelPaths(st.app->p, *st.app->config()));
  text = testutil::get(st.app->p.ExtraPaths);
  EXPECT_TRUE(fs::is_directory(other / "models"));
  EXPECT_NE(text.find("tavro:\n    base_path: \"" + (st.root / "data/comfyui/models").string() + "\"\n    checkpoints"),
            std::string::npos);
  EXPECT_NE(text.find("downloads:\n    base_path: \"" + (other / "models").string() + "\"\n    is_default: true\n"),
            std::string::npos);
  EXPECT_EQ(text.find("is_default"), text.rfind("is_default")) << "one default";
  EXPECT_LT(text.find("downloads:"), text.find("extra1:\n    base_path: \"/mnt/a\"\n    checkpoints"));
  EXPECT_LT(text.find("extra1:"), text.find("extra2:\n    base_path: \"/mnt/b\"\n"));
}

TEST(ModelPaths, AnyFolderNameIsQuotedToReadBackAsWritten) {
  std::string t = modelPathsText("/d", "/x: y/\"q\" \\z\tw", {"'s"});
  EXPECT_NE(t.find("    base_path: \"/x: y/\\\"q\\\" \\\\z\\x09w\"\n"), std::string::npos) << t;
  EXPECT_NE(t.find("    base_path: \"'s\"\n"), std::string::npos);
}

TEST(ToolEnv, MergeDropsOverriddenNamesInAnyCase) {
  auto out = mergeEnv({"Temp=/a", "PATH=/bin", "HF_TOKEN=mine", "X=1=2"}, {{"TEMP", "/t"}, {"X", "3"}});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "HF_TOKEN=mine", "TEMP=/t", "X=3"}));
  ScopedEnv env;
  env.set("HF_TOKEN", "from-launcher");
  Studio st(false);
  auto tool = envMap(toolEnv(st.app->p, *st.app->config()));
  EXPECT_EQ(tool.count("HF_TOKEN"), 0u) << "another program's token is no system variable";
  for (const char* tmp : {"TEMP", "TMP", "TMPDIR"}) EXPECT_EQ(tool[tmp], st.app->p.Tmp.string()) << tmp;
  set(st, {{"HF_TOKEN", "setting"}});
  EXPECT_EQ(envMap(toolEnv(st.app->p, *st.app->config()))["HF_TOKEN"], "setting");
}

// Every program the studio starts, its services and the installation's tools, takes of the launcher's
// environment the system's own variables only: another program's setting for a service never reaches it.
TEST(ToolEnv, EveryProgramTakesOnlyTheSystemsVariablesOfTheLaunchersEnvironment) {
  ScopedEnv env;
  const char* kept[] = {"LANG", "LC_ALL", "TZ", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "SSL_CERT_FILE",
                        "REQUESTS_CA_BUNDLE", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                        "DBUS_SESSION_BUS_ADDRESS", "CUDA_VISIBLE_DEVICES", "TAVRO_STUDIO_OWN"};
  const char* dropped[] = {"OLLAMA_ORIGINS", "OLLAMA_DEBUG", "PYTORCH_CUDA_ALLOC_CONF", "HF_ENDPOINT", "COMFYUI_PATH",
                           "REDIS_PASSWORD", "WEBHOOK_URL", "BYPASS_MODEL_ACCESS_CONTROL", "ENABLE_PERSISTENT_CONFIG_X",
                           "PYTHONPATH", "PYTHONSTARTUP", "LD_PRELOAD_X", "UV_INDEX_URL", "PIP_INDEX_URL",
                           "webhook_url"};
  for (const char* name : kept) env.set(name, std::string("kept-") + name);
  for (const char* name : dropped) env.set(name, "inherited");
  Studio st(false);
  auto comfy = comfyOf(st);
  auto redis = redisCommand(st.app->p, *st.app->config());
  auto chat = chatEnv(st);
  ASSERT_TRUE(comfy.ok() && chat.ok()) << comfy.err.message() << chat.err.message();
  std::vector<std::pair<std::string, std::vector<std::string>>> programs{
      {"tools", toolEnv(st.app->p, *st.app->config())}, {"ollama", ollamaOf(st).env}, {"comfyui", comfy.value.env},
      {"chat", chat.value}};
  if (redis.ok()) programs.emplace_back("redis", redis.value.env);
  for (auto& [name, e] : programs) {
    auto m = envMap(e);
    for (const char* k : kept)
      EXPECT_EQ(m[k].substr(0, m[k].find(',')), std::string("kept-") + k) << name << " " << k;
    for (const char* k : dropped) EXPECT_EQ(m.count(k), 0u) << name << " " << k;
    EXPECT_EQ(m["PATH"], getenv("PATH")) << name;
  }
  EXPECT_EQ(systemEnv({"Path=C:\\Windows", "SystemRoot=C:\\Windows", "lc_ctype=C", "OLLAMA_HOST=0.0.0.0", "=C:=C:\\"}),
            (std::vector<std::string>{"Path=C:\\Windows", "SystemRoot=C:\\Windows", "lc_ctype=C"}))
      << "the names in any case, as Windows writes them";
}

// Her proxy serves what leaves the PC; what the services say to each other on loopback goes straight,
// whichever spelling of no_proxy she has (Python's clients read the lower-case one first).
TEST(ToolEnv, LoopbackBypassesHerProxyInEitherSpelling) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> inherited;
    std::string want;
  } cases[] = {
      {{}, "localhost,127.0.0.1,::1"},
      {{{"HTTP_PROXY", "http://corp:3128"}}, "localhost,127.0.0.1,::1"},
      {{{"no_proxy", "corp.example, .lan"}}, "corp.example,.lan,localhost,127.0.0.1,::1"},
      {{{"NO_PROXY", "127.0.0.1,corp.example"}, {"no_proxy", "intra"}}, "127.0.0.1,corp.example,intra,localhost,::1"},
      {{{"No_Proxy", "*"}}, "*,localhost,127.0.0.1,::1"},
  };
  for (auto& c : cases) {
    ScopedEnv env;
    for (const char* n : {"NO_PROXY", "no_proxy", "No_Proxy"}) env.unset(n);
    for (auto& [k, v] : c.inherited) env.set(k, v);
    Studio st(false);
    auto m = envMap(toolEnv(st.app->p, *st.app->config()));
    EXPECT_EQ(m["NO_PROXY"], c.want) << c.want;
    EXPECT_EQ(m["no_proxy"], c.want) << c.want;
    EXPECT_EQ(m.count("No_Proxy"), 0u);
  }
}

TEST(ToolEnv, LastLinesOfTextsAndFiles) {
  EXPECT_EQ(lastLines("a\nb\nlast\n\n", 1), "last");
  EXPECT_EQ(lastLines("", 3), "");
  EXPECT_EQ(lastLines(" a\nb ", 5), "a\nb");
  testutil::TempDir d;
  testutil::put(d / "log", "1\r\n2\n3\r\n4\n5\n6\n7\n8");
  EXPECT_EQ(readLastLines(d / "log", 6), "3\n4\n5\n6\n7\n8");
  EXPECT_EQ(readLastLines(d / "missing", 6), "");
  // a line over 1 MiB ends the reading with what came before
  testutil::put(d / "long", "a\nb\n" + std::string((1 << 20) + 10, 'x') + "\nc\n");
  EXPECT_EQ(readLastLines(d / "long", 6), "a\nb");
}

TEST(WebuiEnv, SecretKeyMadeOnceAndKeptPrivate) {
  testutil::TempDir d;
  fs::path f = d / "openwebui/.webui_secret_key";
  auto k = webuiSecretKey(f);
  ASSERT_TRUE(k.ok()) << k.err.message();
  EXPECT_EQ(k.value.size(), 44u);
  EXPECT_EQ(k.value.back(), '=');
  EXPECT_EQ(testutil::get(f), k.value) << "no line end";
  struct stat s;
  ASSERT_EQ(::stat(f.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(webuiSecretKey(f).value, k.value);
  EXPECT_NE(webuiSecretKey(d / "other").value, k.value);
  testutil::put(f, k.value + "\n");
  EXPECT_EQ(webuiSecretKey(f).value, k.value);
  // an empty file holds no key: a new one is made
  testutil::put(f, "");
  auto fresh = webuiSecretKey(f);
  EXPECT_EQ(fresh.value.size(), 44u);
  EXPECT_EQ(testutil::get(f), fresh.value);
  EXPECT_TRUE(webuiSecretKey("/proc/no/such/dir/key").err);
}

TEST(WebuiEnv, EnvironmentOfTheChatServer) {
  Studio st(false);
  set(st, {{"WEBUI_AUTH", ""}, {"LOCAL_MODEL", "qwen3:8b"}});
  auto e = chatEnv(st);
  ASSERT_TRUE(e.ok()) << e.err.message();
  auto m = envMap(e.value);
  EXPECT_EQ(m["WEBUI_AUTH"], "True") << "written but empty: a safety switch stays on";
  EXPECT_EQ(m["WEBUI_NAME"], "Tavro Studio");
  EXPECT_EQ(m["DEFAULT_INTERFACE_SETTINGS"], R"({"showChangelog":false})");
  EXPECT_EQ(m["DATA_DIR"], (st.root / "data/openwebui").string());
  EXPECT_EQ(m["OLLAMA_BASE_URL"], "http://127.0.0.1:" + std::to_string(st.base));
  EXPECT_EQ(m["WEBUI_SECRET_KEY"], testutil::get(st.root / "data/openwebui/.webui_secret_key"));
  EXPECT_EQ(m["DEFAULT_LOCALE"], "ru-RU");
  EXPECT_EQ(m["ENABLE_OPENAI_API"], "False");
  EXPECT_EQ(m["TASK_MODEL"], "qwen3:8b");
  EXPECT_EQ(m["TASK_MODEL_EXTERNAL"], "");
  EXPECT_EQ(m["DEFAULT_MODELS"], "tavro-local");
  EXPECT_EQ(m["ENABLE_MEMORIES"], "True");
  EXPECT_EQ(m["MEMORIES_REVIEW_INTERVAL_TURNS"], "3");
  EXPECT_EQ(m["WEB_SEARCH_ENGINE"], "duckduckgo");
  // who gets in is the studio's: sign-up closed unless the owner opens it, new accounts wait for
  // approval and learn nobody's details; administrators' keys last, tokens a week
  for (auto [key, value] : {std::pair{"ENABLE_SIGNUP", "False"}, {"DEFAULT_USER_ROLE", "pending"},
                            {"SHOW_ADMIN_DETAILS", "False"}, {"ENABLE_API_KEYS", "True"}, {"JWT_EXPIRES_IN", "7d"}})
    EXPECT_EQ(m[key], value) << key;
  // the chat server ends sign-ins in the studio's Redis, reached by its socket only
  EXPECT_EQ(m["REDIS_URL"], "unix://" + (st.root / "data/redis/redis.sock").string());
  EXPECT_EQ(m.count("WEBSOCKET_MANAGER"), 0u) << "one process: its sockets need no Redis between them";
  set(st, {{"ENABLE_SIGNUP", "True"}, {"DEFAULT_USER_ROLE", "user"}});
  m = envMap(chatEnv(st).value);
  EXPECT_EQ(m["ENABLE_SIGNUP"], "True");
  EXPECT_EQ(m["DEFAULT_USER_ROLE"], "user");
  set(st, {{"WEBUI_AUTH", "True"}, {"LEARNING", " FALSE "}});
  setLang("en");
  m = envMap(chatEnv(st).value);
  setLang("ru");
  EXPECT_EQ(m["WEBUI_AUTH"], "True");
  EXPECT_EQ(m["DEFAULT_LOCALE"], "en-US");
  EXPECT_EQ(m["ENABLE_MEMORY_BACKGROUND_REVIEW"], "False");
  // the command line of the chat server
  // (Open WebUI's own start behind the key's door; the real server's answers are in test_chat_door.py)
  auto c = webuiCommand(st.app->p, st.app->endpoints().openwebui, {});
  ASSERT_EQ(c.args.size(), 7u);
  EXPECT_NE(c.args[1].find("open_webui.app()"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(c.args.begin() + 2, c.args.end()),
            (std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", std::to_string(st.base + 4)}));
  EXPECT_EQ(c.dir, (st.root / "data/openwebui").string());
}

// Another program's chat settings in the launcher's environment (who signs in, where the accounts
// live, what a provider learns of a user) never reach the chat server; the system's own variables do.
TEST(WebuiEnv, TheChatTakesNoSignInOrForwardingSettingsFromTheLaunchersEnvironment) {
  ScopedEnv env;
  const char* dropped[] = {"WEBUI_AUTH_TRUSTED_EMAIL_HEADER", "webui_auth_trusted_role_header", "OAUTH_CLIENT_ID",
                           "ENABLE_OAUTH_SIGNUP", "ENABLE_LDAP", "LDAP_SERVER_HOST", "ENABLE_SCIM", "SCIM_TOKEN",
                           "WEBUI_ADMIN_PASSWORD", "DATABASE_URL", "TRUSTED_SIGNATURE_KEY",
                           "ENABLE_FORWARD_USER_INFO_HEADERS", "FORWARD_USER_INFO_HEADER_USER_EMAIL",
                           "FORWARD_SESSION_INFO_HEADER_CHAT_ID", "REDIS_SENTINEL_HOSTS", "WEBSOCKET_MANAGER",
                           "RAG_EMBEDDING_ENGINE", "RAG_OPENAI_API_BASE_URL"};
  for (const char* name : dropped) env.set(name, "inherited");
  env.set("HTTPS_PROXY", "http://proxy.example:3128");
  Studio st(false);
  auto e = chatEnv(st);
  ASSERT_TRUE(e.ok()) << e.err.message();
  auto m = envMap(e.value);
  for (const char* name : dropped) EXPECT_EQ(m.count(name), 0u) << name;
  EXPECT_EQ(m["HTTPS_PROXY"], "http://proxy.example:3128");
}

// Open WebUI grants by default every origin that asks ("*" with credentials): it is told the
// panel's own origins only, the LAN ones only while the studio is open to the network; and the
// key that opens its door is this run's, the one every client of it sends.
TEST(WebuiEnv, TheChatGrantsOnlyThePanelsOriginsAndOpensWithTheRunsKey) {
  Studio st(false);
  set(st, {{"PANEL_PORT", "9123"}});
  auto m = envMap(chatEnv(st).value);
  EXPECT_EQ(m["CORS_ALLOW_ORIGIN"], "http://127.0.0.1:9123;http://localhost:9123;http://[::1]:9123");
  EXPECT_EQ(m["TAVRO_CHAT_KEY"], chatKey());
  EXPECT_EQ(chatKey().size(), 48u);
  EXPECT_EQ(chatClient(st.app->endpoints().openwebui).headers.at(kChatKeyHeader), chatKey());

  std::vector<platform::NetInterface> itf{{"lo", true, true, {"127.0.0.1", "::1"}},
                                          {"wlan0", true, false, {"192.168.1.20", "fe80::1%wlan0", "fd00::5"}}};
  struct Case {
    const char* bind;
    std::vector<std::string> origins;
  } cases[] = {
      {"127.0.0.1", {"http://127.0.0.1:9123", "http://localhost:9123", "http://[::1]:9123"}},
      {"localhost", {"http://127.0.0.1:9123", "http://localhost:9123", "http://[::1]:9123"}},
      {"0.0.0.0",
       {"http://127.0.0.1:9123", "http://localhost:9123", "http://[::1]:9123", "http://192.168.1.20:9123",
        "http://[fd00::5]:9123", "http://studio-pc:9123", "http://studio-pc.local:9123"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.bind);
    set(st, {{"PANEL_PORT", "9123"}, {"BIND_HOST", c.bind}});
    EXPECT_EQ(panelOrigins(*st.app->config(), itf, "Studio-PC"), c.origins);
  }
}

// The chat server takes only "true" for on: it is told the switch as the launcher and the
// panel read it, so a sign-in written as "1" or "yes" is not left off while they count it on.
TEST(WebuiEnv, SignInIsToldAsTheLauncherReadsIt) {
  Studio st(false);
  for (auto [stored, told] : {std::pair{"1", "True"}, std::pair{"yes", "True"}, std::pair{"TRUE", "True"},
                              std::pair{"on", "True"}, std::pair{"\"True\"", "True"}, std::pair{"False", "False"},
                              std::pair{"off", "False"}}) {
    set(st, {{"WEBUI_AUTH", stored}});
    auto e = chatEnv(st);
    ASSERT_TRUE(e.ok()) << e.err.message();
    EXPECT_EQ(envMap(e.value)["WEBUI_AUTH"], told) << stored;
  }
}

TEST(WebuiEnv, OpenRouterConnectionAndConfigs) {
  Studio st(false);
  set(st, {{"OPENROUTER_API_KEY", "or-key"}, {"CLOUD_MODEL", "x-ai/grok-4.3"}, {"FREE_MODEL", "openrouter/free"},
           {"LOCAL_MODEL", "qwen3:8b"}});
  auto m = envMap(chatEnv(st).value);
  EXPECT_EQ(m["ENABLE_OPENAI_API"], "True");
  EXPECT_EQ(m["OPENAI_API_BASE_URLS"], openRouterAPIBase);
  EXPECT_EQ(m["OPENAI_API_KEYS"], "or-key");
  EXPECT_EQ(m["OPENAI_API_CONFIGS"], R"({"0":{"enable":true,"model_ids":["x-ai/grok-4.3","openrouter/free"]}})");
  // a local chat's titles, tags and queries stay on the PC; a cloud chat's run on that chat's model
  EXPECT_EQ(m["TASK_MODEL"], "qwen3:8b");
  EXPECT_EQ(m["TASK_MODEL_EXTERNAL"], "");
}

// The chosen preset may be unavailable at a start (no xAI key): the preset the chat server really
// got is recorded, for the status page to name.
TEST(WebuiEnv, TheChatServersStartRecordsThePresetNewChatsGet) {
  Studio st(false);
  set(st, {{"DEFAULT_PRESET", "grok"}, {"LOCAL_MODEL", "qwen3:8b"}, {"XAI_API_KEY", ""}});
  uint64_t before = lastChatStart().count;
  auto c = buildServices(*st.launcher)[3]->build();
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(lastChatStart().count, before + 1);
  EXPECT_EQ(lastChatStart().preset, "tavro-local");
}

// The chat keeps what the owner sets in its own pages (its config persists); at every start the studio
// hands it, through the chat's config.json, only its own values, the same as its environment says.
TEST(WebuiEnv, TheStudiosOwnValuesGoToTheChatsConfigAtEveryStart) {
  Studio st(false);
  set(st, {{"OPENROUTER_API_KEY", "or-key"}, {"CLOUD_MODEL", "x-ai/grok-4.3"}, {"LOCAL_MODEL", "qwen3:8b"},
           {"ENABLE_SIGNUP", "True"}, {"DEFAULT_USER_ROLE", "user"}});
  fs::path data = st.root / "data/openwebui";
  fs::create_directories(data);
  testutil::put(data / "old_config.json", R"({"openai.api_keys": ["an-old-key"]})");
  auto e = chatEnv(st);
  ASSERT_TRUE(e.ok()) << e.err.message();
  auto m = envMap(e.value);
  EXPECT_EQ(m["ENABLE_PERSISTENT_CONFIG"], "True");
  EXPECT_FALSE(fs::exists(data / "old_config.json")) << "what the chat left of the last one, with its keys, goes";
  auto owned = parseJSON(testutil::get(data / "config.json"));
  ASSERT_FALSE(owned.err);
  json want{{"ui.enable_signup", true},
            {"ui.default_user_role", "user"},
            {"auth.admin.show", false},
            {"auth.enable_api_keys", true},
            {"auth.jwt_expiry", "7d"},
            {"ollama.enable", true},
            {"ollama.base_urls", {m["OLLAMA_BASE_URL"]}},
            {"openai.enable", true},
            {"openai.api_base_urls", {openRouterAPIBase}},
            {"openai.api_keys", {"or-key"}},
            {"openai.api_configs", {{"0", {{"enable", true}, {"model_ids", {"x-ai/grok-4.3", "openrouter/free"}}}}}},
            {"rag.embedding_model", m["RAG_EMBEDDING_MODEL"]},
            {"task.model.default", "qwen3:8b"},
            {"task.model.external", ""},
            {"ui.default_models", m["DEFAULT_MODELS"]},
            {"ui.default_locale", "ru-RU"},
            {"memories.enable", true},
            {"memories.system_context.enable", true},
            {"memories.background_review.enable", true}};
  EXPECT_EQ(owned.value, want);
  struct stat s;
  ASSERT_EQ(::stat((data / "config.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u) << "it holds the keys";

  // a key taken away leaves no connection of the studio's with its old key behind
  set(st, {{"OPENROUTER_API_KEY", ""}});
  ASSERT_TRUE(chatEnv(st).ok());
  owned = parseJSON(testutil::get(data / "config.json"));
  EXPECT_EQ(owned.value["openai.enable"], false);
  EXPECT_EQ(owned.value["openai.api_keys"], json({""}));
  EXPECT_EQ(owned.value["openai.api_configs"], json::object());
  EXPECT_EQ(owned.value["task.model.external"], "");
}

// A connection the owner adds in the chat's page (a local LM Studio, say) is kept after the studio's,
// with its own settings; the studio's providers are the studio's to set, and an old key of theirs goes.
TEST(WebuiEnv, TheOwnersOwnConnectionsOutliveAStart) {
  json stored{{"openai.api_base_urls", {openRouterAPIBase, "http://127.0.0.1:1234/v1", xaiAPIBase,
                                        "https://api.openai.com/v1"}},
              {"openai.api_keys", {"an-old-key", "lm-key", "old-xai", ""}},
              {"openai.api_configs", {{"0", {{"enable", true}}}, {"1", {{"enable", false}, {"prefix_id", "lm"}}}}}};
  json studios{{"openai.enable", true},
               {"openai.api_base_urls", {xaiAPIBase}},
               {"openai.api_keys", {"xai-key"}},
               {"openai.api_configs", {{"0", {{"enable", true}}}}}};
  keepOwnersConnections(studios, stored);
  EXPECT_EQ(studios["openai.api_base_urls"], json({xaiAPIBase, "http://127.0.0.1:1234/v1"}));
  EXPECT_EQ(studios["openai.api_keys"], json({"xai-key", "lm-key"}));
  EXPECT_EQ(studios["openai.api_configs"]["1"], json({{"enable", false}, {"prefix_id", "lm"}}));
  // without a connection of the studio's the chat's empty default gives way to hers, and stays on
  json none{{"openai.enable", false},
            {"openai.api_base_urls", {"https://api.openai.com/v1"}},
            {"openai.api_keys", {""}},
            {"openai.api_configs", json::object()}};
  keepOwnersConnections(none, stored);
  EXPECT_EQ(none["openai.enable"], true);
  EXPECT_EQ(none["openai.api_base_urls"], json({"http://127.0.0.1:1234/v1"}));
  EXPECT_EQ(none["openai.api_keys"], json({"lm-key"}));
  EXPECT_EQ(none["openai.api_configs"], json({{"0", {{"enable", false}, {"prefix_id", "lm"}}}}));
  // nothing stored (a first start): as the studio says
  json first = none;
  keepOwnersConnections(first, json::object());
  EXPECT_EQ(first, none);
}

// A second Ollama the owner adds in Admin > Connections stays after the studio's, with the settings she
// gave it; the studio's own is the first, so its old address (another port) goes.
TEST(WebuiEnv, TheOwnersOwnOllamaConnectionsOutliveAStart) {
  json stored{{"ollama.base_urls", {"http://127.0.0.1:11111", "http://192.168.1.5:11434", "http://127.0.0.1:22222"}},
              {"ollama.api_configs", {{"0", {{"enable", true}}}, {"1", {{"prefix_id", "pc2"}}}}}};
  json owned{{"ollama.base_urls", {"http://127.0.0.1:22222"}}};
  keepOwnersConnections(owned, stored);
  EXPECT_EQ(owned["ollama.base_urls"], json({"http://127.0.0.1:22222", "http://192.168.1.5:11434"}));
  EXPECT_EQ(owned["ollama.api_configs"], json({{"0", {{"enable", true}}}, {"1", {{"prefix_id", "pc2"}}}}));
  // the studio's alone: its settings as the chat holds them
  json only{{"ollama.base_urls", {"http://127.0.0.1:22222"}}};
  keepOwnersConnections(only, json{{"ollama.base_urls", {"http://127.0.0.1:22222"}}});
  EXPECT_FALSE(only.contains("ollama.api_configs"));
}



TEST(RedisCommand, OnlyItsSocketInAnOwnerOnlyFolderAndEveryWriteOnDisk) {
  Studio st(false);
  auto c = redisCommand(st.app->p, *st.app->config());
  ASSERT_TRUE(c.ok()) << c.err.message();
  fs::path dir = st.root / "data/redis";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(c.value.dir, dir.string());
  EXPECT_EQ(fs::path(c.value.program).filename(), "redis-server");
  auto arg = [&](const std::string& name) {
    auto it = std::find(c.value.args.begin(), c.value.args.end(), name);
    return it == c.value.args.end() || it + 1 == c.value.args.end() ? std::string("<none>") : *(it + 1);
  };
  for (auto [name, value] : {std::pair<std::string, std::string>{"--port", "0"},
                             {"--unixsocket", (dir / "redis.sock").string()},
                             {"--unixsocketperm", "700"},
                             {"--dir", dir.string()},
                             {"--appendonly", "yes"},
                             {"--appendfsync", "always"}})
    EXPECT_EQ(arg(name), value) << name;
  // a folder the studio did not make, a link, is refused rather than followed
  fs::remove_all(dir);
  testutil::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, dir);
  EXPECT_FALSE(redisCommand(st.app->p, *st.app->config()).ok());
}

TEST(RedisCommand, NoProgramOrATooLongSocketPathSaysWhatToDo) {
  Studio st(false);
  {
    ScopedEnv env;
    env.set("PATH", (st.root / "nothing-here").string());
    auto c = redisCommand(st.app->p, *st.app->config());
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.err.message().find("sudo apt install redis-server"), std::string::npos) << c.err.message();
  }
  Paths deep = newPaths(st.root / std::string(90, 'd'));
  auto c = redisCommand(deep, *st.app->config());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err.message().find("redis.sock"), std::string::npos) << c.err.message();
}

// A data/redis on a disk mounted read-only: the error says what the folder is for and what to do, in
// the studio's language, beside what the system said.
TEST(RedisCommand, DISABLED_ReadOnlyFolderChild) {
  Studio st(false);
  fs::path dir = st.root / "data/redis";
  fs::create_directories(dir);
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  struct Case {
    const char* lang;
    std::string start, todo;
  } cases[] = {
      {"ru", "в папку " + dir.string() + " нельзя писать (", "В ней Redis чата хранит завершённые входы"},
      {"en", "the folder " + dir.string() + " cannot be written (", "The chat's Redis keeps the ended sign-ins there"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    setLang(c.lang);
    auto r = redisCommand(st.app->p, *st.app->config());
    ASSERT_FALSE(r.ok());
    std::string m = r.err.message();
    EXPECT_EQ(m.rfind(c.start, 0), 0u) << m;
    EXPECT_NE(m.find("Read-only file system"), std::string::npos) << m;
    EXPECT_NE(m.find(c.todo), std::string::npos) << m;
  }
  setLang("ru");
  ::umount2(dir.c_str(), MNT_DETACH);
}

TEST(RedisCommand, AFolderThatCannotBeWrittenSaysWhatItIsForAndWhatToDo) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "RedisCommand.DISABLED_ReadOnlyFolderChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

TEST(RedisUrl, ThePathIsPercentEncoded) {
  EXPECT_EQ(redisUrl("/home/a/data/redis/redis.sock"), "unix:///home/a/data/redis/redis.sock");
  EXPECT_EQ(redisUrl("/home/Ян Ли/x%y?#/redis.sock"), "unix:///home/%D0%AF%D0%BD%20%D0%9B%D0%B8/x%25y%3F%23/redis.sock");
}
