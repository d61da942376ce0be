#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "engine/engine.h"

namespace tq {
namespace {

// Every state write, as a listener sees it.
std::shared_ptr<Channel<std::pair<std::string, Value>>> listen(Engine& engine) {
  auto chan = std::make_shared<Channel<std::pair<std::string, Value>>>(100);
  engine.registry().addStateListener([chan](const std::string& name, const Value& v) {
    chan->trySend({name, v});
  });
  return chan;
}

Value stateMessage(const std::string& key, Value v) {
  return mapValue({{"type", Value("state_update")}, {"key", Value(key)}, {"value", std::move(v)}});
}

TEST(StateStore, WritesAreStoredAndAnnouncedEveryTime) {
  Engine engine;
  auto chan = listen(engine);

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
  EXPECT_EQ(u->first, "mode");
  EXPECT_EQ(u->second, Value("eco"));
  chan->receive();
  u = chan->receive();
  EXPECT_EQ(u->first, "level");
  EXPECT_EQ(u->second, Value::native(7));

  // A snapshot is a copy: later writes do not show through it.
  VarMap snapshot = engine.GetStates();
  engine.WriteState("mode", Value("full"));
  EXPECT_EQ(snapshot.at("mode"), Value("eco"));
}

TEST(StateStore, AFullBroadcastQueueDropsWithALineButTheStateIsStored) {
  Engine engine;
  LogCapture log;
  for (int i = 0; i < 100; ++i) engine.WriteState("n", Value(static_cast<double>(i)));
  EXPECT_TRUE(log.lines().empty());

  engine.WriteState("battery", Value(101.0));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WriteState - Broadcast buffer full, dropping update for battery"}));
  EXPECT_EQ(engine.GetState("battery").first, Value(101.0));
  EXPECT_EQ(engine.broadcastChan().size(), 100u);
}

TEST(StateStore, AfterStopWritesAreStoredButNotAnnounced) {
  Engine engine;
  LogCapture log;
  engine.WriteState("a", Value(1.0));
  EXPECT_EQ(engine.broadcastChan().size(), 1u);
  // After Stop the broadcast queue is closed: writes are stored, dropped
  // from the queue without a log line, and what was queued can still be read.
  engine.Stop();
  for (int i = 0; i < 150; ++i) engine.WriteState("c", Value(3.0));
  EXPECT_EQ(engine.GetState("c").first, Value(3.0));
  EXPECT_EQ(engine.broadcastChan().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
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
