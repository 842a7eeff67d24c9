/*
 * Notes start, releaseAll and each command's type in lines, and answers a command at once with an
 * acknowledgement carrying its id. Nothing here sends to events_, so listeners stay silent.
 */
#include "stand_ins.h"

namespace standin {

QCoro::Task<> QuietEngine::start() {
  lines.append(QStringLiteral("start"));
  co_return;
}

QCoro::Task<CommandAnswer> QuietEngine::handle(std::unique_ptr<Command> command) {
  lines.append(command->type());
  co_return AckEvent(command->id);
}

Subscription QuietEngine::listen(std::function<void(const StreamEvent&)> listener) {
  return events_.listen(std::move(listener));
}

QCoro::Task<> QuietEngine::releaseAll() {
  lines.append(QStringLiteral("releaseAll"));
  co_return;
}

QCoro::Task<> QuietEngine::disposeAdapter() { co_return; }

EngineMaker quietEngine(QuietEngine** made) {
  return [made](int, std::function<void(int)>, bool, double) -> std::unique_ptr<EnginePort> {
    auto engine = std::make_unique<QuietEngine>();
    // Borrowed pointer: the engine belongs to whoever called the maker.
    if (made) *made = engine.get();
    return engine;
  };
}

}  // namespace standin
