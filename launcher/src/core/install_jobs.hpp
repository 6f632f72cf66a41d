#pragma once
// The two long jobs the start sequence hands over: installing the components and
// provisioning the chat server. The start sequence, the panel and the model
// manager call the same objects; tests put their own forms in.
#include <string>

#include "tavro/error.hpp"

namespace tavro {

class Installation {
 public:
  virtual ~Installation() = default;
  // First half: folders, rights, card, disk, then uv/Python, ComfyUI, Ollama.
  virtual Error setup() = 0;
  // Second half: Open WebUI, then the model files.
  virtual Error setupRest() = 0;
  // Complete and current: the service programs exist and the state holds the pinned versions.
  virtual bool installed() = 0;
  // Holds model downloads back with an installation error; an empty error lifts the hold.
  virtual void blockDownloads(const Error& err) = 0;
};

class Provisioning {
 public:
  virtual ~Provisioning() = default;
  // The start's pull of the local language model and the profile's Ollama models.
  virtual Error pullOllamaModels() = 0;
  // Provisions the running chat server.
  virtual Error bootstrap() = 0;
};

// The chat's system prompt files as the panel's prompt route uses them.
class SystemPrompts {
 public:
  virtual ~SystemPrompts() = default;
  // The prompt in force, with its placeholders.
  virtual Result<std::string> load() = 0;
  // The text with its placeholders filled, as the chat model gets it.
  virtual std::string render(const std::string& text) = 0;
  // "override", "local" or "shipped".
  virtual std::string source() = 0;
  // Not blank, at most 512 KiB, valid UTF-8 without NUL.
  virtual Error check(const std::string& text) = 0;
  virtual Error save(const std::string& text) = 0;
  virtual Error reset() = 0;
};

}  // namespace tavro
