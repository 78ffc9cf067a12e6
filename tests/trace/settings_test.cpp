// SPDX-License-Identifier: MIT
// The VORNDEBUG settings and the header fields they switch on, each value
// read by a fresh trace_probe process, since the settings are read once per
// process.
#include <stdio.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace {

// One expected line of the probe's output. The two numbers are kept apart because they can differ:
// under warn+grelt the channel grelt answers 7 while its byte stays 0xff.
struct Channel {
    std::string name;
    unsigned answer;  // the flags query's answer
    unsigned byte;    // the channel's own byte afterwards
};

// The probe's answer for `channels` under `settings` (nullopt: unset).
run::Result query(const std::optional<std::string> &settings, const std::vector<Channel> &channels)
{
    // Unset and empty are separate rows in the tests, so nullopt removes the variable instead of
    // giving it an empty value.
    run::Options o;
    if (settings)
        o.set_env("VORNDEBUG", *settings);
    else
        o.unset_env("VORNDEBUG");
    // All channels are queried by one process in the order given, so its output compares line by
    // line with expected_answer() for the same vector.
    std::vector<std::string> args = {"query"};
    for (const Channel &c : channels)
        args.push_back(c.name);
    return run::run(TRACE_PROBE, args, o);
}

// Rebuilds the probe's text: a channel grelt with answer 7 and byte 0xff becomes "grelt 07 ff".
// Only the numbers pass through the fixed buffer; the name is added whole, whatever its length or
// bytes.
std::string expected_answer(const std::vector<Channel> &channels)
{
    std::string out;
    for (const Channel &c : channels) {
        char line[64];
        snprintf(line, sizeof line, " %02x %02x\n", c.answer, c.byte);
        out += c.name + line;
    }
    return out;
}

// Named channels are answered from the table and keep their byte at 0xff;
// the others get the default cached in their byte.
Channel named(const std::string &name, unsigned flags)
{
    return {name, flags, 0xff};
}
// Under "all" the default is itself 0xff, so the byte then reads the same as one that was never
// cached.
Channel unnamed(const std::string &name, unsigned flags)
{
    return {name, flags, flags};
}

TEST(TraceSettings, EveryRowOfTheSettingsTable)
{
    const std::string name14 = "abcdefghijklmn";
    // Items apply from left to right, and a channel starts from the default in force when it is
    // first named. So -all,err+grelt gives 0 + 2 = 2, while in warn+grelt,-all the later item
    // changes the default only and grelt keeps 7. A repeated name edits the same entry:
    // err-grelt,err+grelt goes from 3 to 1 and back to 3.
    const struct Row {
        std::optional<std::string> settings;
        std::vector<Channel> channels;
    } rows[] = {
        {std::nullopt, {unnamed("grelt", 3), unnamed("other", 3)}},
        {"", {unnamed("grelt", 3), unnamed("other", 3)}},
        {"warn+grelt", {named("grelt", 7), unnamed("other", 3)}},
        {"+grelt", {named("grelt", 0xff), unnamed("other", 3)}},
        {"grelt", {named("grelt", 0xff), unnamed("other", 3)}},
        {"-grelt", {named("grelt", 0), unnamed("other", 3)}},
        {"-all", {unnamed("grelt", 0), unnamed("other", 0)}},
        {"-all,err+grelt", {named("grelt", 2), unnamed("other", 0)}},
        {"warn+grelt,-all", {named("grelt", 7), unnamed("other", 0)}},
        {"err-grelt,err+grelt", {named("grelt", 3), unnamed("other", 3)}},
        {"trace+all", {unnamed("grelt", 11), unnamed("other", 11), unnamed("timestamp", 11), unnamed("pid", 11)}},
        {"+timestamp", {unnamed("grelt", 3), named("timestamp", 0xff), unnamed("pid", 3)}},
        {"all", {unnamed("grelt", 0xff), unnamed("other", 0xff)}},
        {"fixme-all", {unnamed("grelt", 2), unnamed("other", 2)}},
        {"trace+all,-grelt", {named("grelt", 0), unnamed("other", 11)}},
        {"Warn+grelt", {unnamed("grelt", 3)}},
        {"warn+GRELT", {unnamed("grelt", 3), named("GRELT", 7)}},
        {" warn+grelt", {unnamed("grelt", 3), unnamed(" warn", 3)}},
        {"warn+grelt ", {unnamed("grelt", 3), named("grelt ", 7)}},
        {"foo-grelt", {unnamed("grelt", 3), unnamed("foo", 3)}},
        {"warn+grelt+x", {unnamed("grelt", 3), named("grelt+x", 7)}},
        // 15 characters are too many (the 14-character name it starts with
        // is not added either); 14 are a name.
        {"+" + name14 + "o", {unnamed(name14, 3)}},
        {"+" + name14, {named(name14, 0xff)}},
        {",,+,", {unnamed("grelt", 3), unnamed("other", 3)}},
    };
    for (const Row &row : rows) {
        // The quotes make blanks at either end visible and tell an empty value from an unset one.
        const std::string label = row.settings ? "VORNDEBUG=\"" + *row.settings + "\"" : "VORNDEBUG unset";
        const run::Result r = query(row.settings, row.channels);
        EXPECT_TRUE(r.exited(0)) << label << "\n" << r.err;
        EXPECT_EQ(r.out, expected_answer(row.channels)) << label;
        // Items that cannot be used are dropped without a message.
        EXPECT_EQ(r.err, "") << label;
    }
}

TEST(TraceSettings, MoreThanSixteenNamedChannelsInAnyOrder)
{
    // Names of three kinds of settings, and names with bytes above 0x7f,
    // which sort after every ASCII name.
    std::vector<std::pair<std::string, Channel>> items;
    // Consecutive numbers expect 7, 0 and 0xff in turn, so an answer taken from a neighbour's
    // entry shows.
    for (int k = 0; k < 40; ++k) {
        const std::string name = "c" + std::to_string(k);
        if (k % 3 == 0)
            items.push_back({"warn+" + name, named(name, 7)});
        else if (k % 3 == 1)
            items.push_back({"-" + name, named(name, 0)});
        else
            items.push_back({name, named(name, 0xff)});
    }
    items.push_back({"\xc3\xa9t\xc3\xa9", named("\xc3\xa9t\xc3\xa9", 0xff)});
    items.push_back({"trace+\xff", named("\xff", 11)});
    items.push_back({"-\x7f", named("\x7f", 0)});

    std::vector<std::vector<std::pair<std::string, Channel>>> orders;
    auto sorted = items;
    // Sorts by channel name, not by item text, which may start with a class or a sign. std::string
    // compares bytes as unsigned, so "\xff" comes last even where char is signed.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.second.name < b.second.name; });
    orders.push_back(sorted);
    orders.emplace_back(sorted.rbegin(), sorted.rend());
    // The fixed seed gives the same shuffles on each run with a given standard library, so a
    // failing order can be repeated.
    std::mt19937 random(20261220);
    for (int i = 0; i < 3; ++i) {
        auto shuffled = items;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        orders.push_back(shuffled);
    }

    for (const auto &order : orders) {
        std::string settings;
        std::vector<Channel> channels;
        for (const auto &[item, channel] : order) {
            settings += (settings.empty() ? "" : ",") + item;
            channels.push_back(channel);
        }
        // c40 begins like the named c4, which answers 0, so a lookup that matched only the start
        // of a name would fail here.
        channels.push_back(unnamed("c40", 3));
        channels.push_back(unnamed("grelt", 3));
        const run::Result r = query(settings, channels);
        EXPECT_TRUE(r.exited(0)) << settings << "\n" << r.err;
        EXPECT_EQ(r.out, expected_answer(channels)) << settings;
    }
}

// The long values stay under Linux's limit of 131072 bytes for one environment string (with 4 KiB
// pages); above it the probe could not be started at all.
TEST(TraceSettings, HostileValuesAreReadSafely)
{
    std::string hundreds;
    std::vector<Channel> some_of_them;
    for (int k = 0; k < 600; ++k) {
        hundreds += (k ? ",+n" : "+n") + std::to_string(k);
        // Samples n0, n97 and so on up to n582, spread over the whole list.
        if (k % 97 == 0)
            some_of_them.push_back(named("n" + std::to_string(k), 0xff));
    }
    some_of_them.push_back(unnamed("grelt", 3));

    // The first sign splits an item and later signs belong to the name: "+-+-" turns on a channel
    // called "-+-", and "-+" turns off one called "+". An item with nothing after its sign, such
    // as "warn+", adds no entry, so the empty name still gets the default.
    const struct Row {
        std::string what;
        std::string settings;
        std::vector<Channel> channels;
    } rows[] = {
        {"one huge name", std::string(120000, 'x'), {unnamed("grelt", 3)}},
        {"a huge class text", std::string(120000, 'w') + "+grelt", {unnamed("grelt", 3)}},
        {"only commas", std::string(120000, ','), {unnamed("grelt", 3)}},
        {"hundreds of items", hundreds, some_of_them},
        {"bytes above 0x7f", "\x80\xff+\xfe,\xe9-grelt,warn+\xc3\xa9,\xff\xff\xff",
         {unnamed("grelt", 3), named("\xc3\xa9", 7), named("\xff\xff\xff", 0xff), unnamed("\xfe", 3)}},
        {"lone signs and commas", "+,-,,+-,-+,warn+,warn-,+-+-,-,+,,,",
         {unnamed("grelt", 3), named("-", 0xff), named("+", 0), named("-+-", 0xff), unnamed("", 3)}},
    };
    for (const Row &row : rows) {
        const run::Result r = query(row.settings, row.channels);
        EXPECT_TRUE(r.exited(0)) << row.what << "\n" << r.err;
        // Labelled with the description, since the value itself can be 120000 characters long.
        EXPECT_EQ(r.out, expected_answer(row.channels)) << row.what;
        EXPECT_EQ(r.err, "") << row.what;
    }
}

// The two ids stay empty when the probe's standard output cannot be parsed.
struct LogRun {
    run::Result result;
    std::string tid, pid;  // "%04x:" each
    unsigned ticks_before = 0, ticks_after = 0;
};

// The boottime mode runs log in a child that prints the same four values, so both forms are parsed
// alike.
LogRun log_line(const std::optional<std::string> &settings, std::vector<std::string> args = {"log"})
{
    run::Options o;
    if (settings)
        o.set_env("VORNDEBUG", *settings);
    else
        o.unset_env("VORNDEBUG");
    LogRun l;
    l.result = run::run(TRACE_PROBE, args, o);
    unsigned tid = 0, pid = 0;
    if (sscanf(l.result.out.c_str(), "%x %x %u %u", &tid, &pid, &l.ticks_before, &l.ticks_after) == 4) {
        char buf[32];
        // Four digits are a minimum: id 0x2f becomes "002f:" and 0x12345 becomes "12345:".
        snprintf(buf, sizeof buf, "%04x:", tid);
        l.tid = buf;
        snprintf(buf, sizeof buf, "%04x:", pid);
        l.pid = buf;
    }
    return l;
}

// True when `text` begins with a tick stamp of a moment between the two
// counts, and takes it off.
bool take_tick_stamp(std::string &text, unsigned before, unsigned after)
{
    // Both ends count, because the line may be written in the same millisecond as either reading.
    for (unsigned t = before; t <= after; ++t) {
        char stamp[32];
        // 5042 gives "  5.042:" and 1234567 gives "1234.567:"; the seconds grow past three places
        // when needed.
        const int len = snprintf(stamp, sizeof stamp, "%3u.%03u:", t / 1000, t % 1000);
        if (text.compare(0, size_t(len), stamp) == 0) {
            text.erase(0, size_t(len));
            return true;
        }
    }
    return false;
}

// The fields come as tick stamp, process id, thread id, whatever the order of the settings. An
// option channel is on when its trace bit is set, so trace+all enables both. In
// trace-timestamp,trace+all the first item gives timestamp an entry of its own without that bit,
// and the later default does not reach it.
TEST(TraceHeader, OptionChannelsAddTickStampAndProcessId)
{
    const std::string body = "err:grelt:emit_line line 42\n";
    const struct Row {
        std::optional<std::string> settings;
        bool stamp, pid;
    } rows[] = {
        {std::nullopt, false, false},
        {"+timestamp", true, false},
        {"+pid", false, true},
        {"+pid,+timestamp", true, true},
        {"trace+all", true, true},
        {"trace+all,-pid", true, false},
        {"trace-timestamp,trace+all", false, true},
    };
    for (const Row &row : rows) {
        const std::string label = row.settings.value_or("(unset)");
        LogRun l = log_line(row.settings);
        ASSERT_TRUE(l.result.exited(0)) << label << "\n" << l.result.err;
        ASSERT_FALSE(l.tid.empty()) << label << ": " << l.result.out;
        std::string line = l.result.err;
        if (row.stamp) {
            EXPECT_TRUE(take_tick_stamp(line, l.ticks_before, l.ticks_after)) << label << ": " << line;
        }
        // A stamp that was not expected is still in the line at this point and makes the
        // comparison fail.
        EXPECT_EQ(line, (row.pid ? l.pid : "") + l.tid + body) << label;
    }
    // A disabled channel writes nothing at all.
    EXPECT_EQ(log_line("-grelt").result.err, "");
}

TEST(TraceHeader, TickStampSecondsAreRightAligned)
{
    // A boot-time clock that reads about five seconds: two blanks, then 5.
    LogRun l = log_line("+timestamp", {"boottime", "5", "log"});
    // The probe exits with 77 when it cannot enter a time namespace or set its offset.
    if (l.result.exit_code == 77)
        GTEST_SKIP() << "no time namespace for this user";
    ASSERT_TRUE(l.result.exited(0)) << l.result.err;
    // The offset is in whole seconds, so the fraction of the system's clock remains: 1000.250 with
    // an offset of -995 reads 5.250. The count before the line must still be within second 5 for
    // the text expected below.
    ASSERT_EQ(l.ticks_before / 1000, 5u) << l.result.out;
    std::string line = l.result.err;
    // Only the padded seconds and the point are fixed; the milliseconds vary and are checked by
    // the next call.
    EXPECT_EQ(line.compare(0, 4, "  5."), 0) << line;
    EXPECT_TRUE(take_tick_stamp(line, l.ticks_before, l.ticks_after)) << line;
    EXPECT_EQ(line, l.tid + "err:grelt:emit_line line 42\n");
}

}  // namespace
