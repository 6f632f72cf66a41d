#pragma once
// The two long jobs the start sequence hands over: installing the components and
// provisioning the chat server. The start sequence, the panel and the model
// manager call the same objects; tests put their own forms in.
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

}  // namespace tavro
