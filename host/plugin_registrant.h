#pragma once

namespace toolkit {
class Engine;
}

namespace host {

// Registers every plugin library with the engine, in the fixed order (the UI-thread runner first).
void RegisterAllPlugins(toolkit::Engine* engine);

}  // namespace host
