#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "engine/engine.h"

namespace tq {
namespace {

Value stateMessage(const std::string& key, Value v) {
  return mapValue({{"type", Value("state_update")}, {"key", Value(key)}, {"value", std::move(v)}});
}

TEST(StateStore, WritesAreStoredAndAnnouncedEveryTime) {
  Engine engine;
  auto chan = std::make_shared<Channel<StateUpdate>>(100);
  engine.setStateTriggerChan(chan);

  auto [missing, present] = engine.GetState("mode");
  EXPECT_TRUE(missing.isNull());
  EXPECT_FALSE(present);

  engine.WriteState("mode", Value("eco"));
  engine.WriteState("mode", Value("eco"));  // the same value is announced again
  engine.WriteState("level", Value::native(7));

  auto [v, ok] = engine.GetState("mode");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, Value("eco"));
  EXPECT_EQ(engine.GetStates(), (VarMap{{"mode", Value("eco")}, {"level", Value::native(7)}}));

  Channel<Value>& bc = engine.broadcastChan();
  ASSERT_EQ(bc.size(), 3u);
  EXPECT_EQ(*bc.receive(), stateMessage("mode", Value("eco")));
  EXPECT_EQ(*bc.receive(), stateMessage("mode", Value("eco")));
  EXPECT_EQ(*bc.receive(), stateMessage("level", Value::native(7)));

  ASSERT_EQ(chan->size(), 3u);
  auto u = chan->receive();
  EXPECT_EQ(u->Key, "mode");
  EXPECT_EQ(u->Value_, Value("eco"));
  chan->receive();
  u = chan->receive();
  EXPECT_EQ(u->Key, "level");
  EXPECT_EQ(u->Value_, Value::native(7));

  // A snapshot is a copy: later writes do not show through it.
  VarMap snapshot = engine.GetStates();
  engine.WriteState("mode", Value("full"));
  EXPECT_EQ(snapshot.at("mode"), Value("eco"));
}

TEST(StateStore, FullQueuesDropWithALogLineButTheStateIsStored) {
  Engine engine;
  auto chan = std::make_shared<Channel<StateUpdate>>(100);
  engine.setStateTriggerChan(chan);
  LogCapture log;
  for (int i = 0; i < 100; ++i) engine.WriteState("n", Value(static_cast<double>(i)));
  EXPECT_TRUE(log.lines().empty());

  engine.WriteState("battery", Value(101.0));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WriteState - Broadcast buffer full, dropping update for battery",
                "WriteState - State trigger buffer full, dropping internal trigger for battery"}));
  EXPECT_EQ(engine.GetState("battery").first, Value(101.0));
  EXPECT_EQ(engine.broadcastChan().size(), 100u);
  EXPECT_EQ(chan->size(), 100u);
}

TEST(StateStore, ClosedQueuesAreNeverOfferedTo) {
  Engine engine;
  LogCapture log;
  // Without state triggers only the broadcast queue is fed.
  engine.WriteState("a", Value(1.0));
  EXPECT_EQ(engine.broadcastChan().size(), 1u);

  // A retired state-trigger queue is closed and no longer fed; the engine
  // drops its reference, so later writes reach nothing.
  auto chan = std::make_shared<Channel<StateUpdate>>(1);
  engine.setStateTriggerChan(chan);
  engine.retireStateTriggerChan();
  EXPECT_TRUE(chan->closed());
  engine.WriteState("b", Value(2.0));
  EXPECT_EQ(chan->size(), 0u);

  // After Stop the broadcast queue is closed: writes are stored, dropped
  // from the queue without a log line, and what was queued can still be read.
  engine.Stop();
  for (int i = 0; i < 150; ++i) engine.WriteState("c", Value(3.0));
  EXPECT_EQ(engine.GetState("c").first, Value(3.0));
  EXPECT_EQ(engine.broadcastChan().size(), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(StateStore, RetiringRacesWithWritersSafely) {
  // Writers keep writing while the state family is started and stopped over
  // and over; every closed queue must stay empty after its close.
  Engine engine;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!done) engine.WriteState("x", Value(1.0));
    });
  }
  std::thread drain([&] {
    while (!done) {
      while (engine.broadcastChan().size() > 0) {
        std::stop_source s;
        engine.broadcastChan().receive(s.get_token());
      }
      std::this_thread::yield();
    }
  });
  LogCapture quiet;
  for (int i = 0; i < 200; ++i) {
    auto chan = std::make_shared<Channel<StateUpdate>>(100);
    engine.setStateTriggerChan(chan);
    std::this_thread::yield();
    engine.retireStateTriggerChan();
    size_t after = chan->size();
    std::this_thread::yield();
    EXPECT_EQ(chan->size(), after);
  }
  done = true;
  for (auto& w : writers) w.join();
  drain.join();
}

TEST(DataStore, RecordsMergeAndLeaveOutTheRecordName) {
  Engine engine;
  engine.WriteData("R", VarMap{{"a", Value(1.0)}});
  engine.WriteData("R", VarMap{{"b", Value(2.0)}, {"_data_record_name", Value("R")}});
  engine.WriteData("R", VarMap{{"a", Value("one")}});
  engine.WriteData("empty", VarMap{{"_data_record_name", Value("empty")}});

  auto data = engine.GetData();
  EXPECT_EQ(data.at("R"), (VarMap{{"a", Value("one")}, {"b", Value(2.0)}}));
  EXPECT_TRUE(data.at("empty").empty());  // the record exists, without fields

  // The result is a copy that writers do not change.
  engine.WriteData("R", VarMap{{"c", Value(true)}});
  EXPECT_EQ(data.at("R").size(), 2u);
  EXPECT_EQ(engine.GetData().at("R").size(), 3u);
}

}  // namespace
}  // namespace tq
