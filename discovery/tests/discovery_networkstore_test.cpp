// The address pool read from "/usr/local/discovery.dat" (a private tmpfs in
// each test): faulty lines are skipped so that no address is handed out twice
// and no broadcast address at all.
#include "discovery_networkstore.h"
#include "discovery_record_sample.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace discovery_mgr;

namespace {

// Loads small pool files and checks which addresses the store will hand out. Each test mounts an
// empty file system, resets the store, writes the file and loads it; then it allocates entries
// until none is left and compares them with the expected list. Messages about skipped lines go to
// standard output, which the tests capture and compare. The store lives for the whole process, so
// the reset must come before each load. This text completes a line that begins with an address.
const std::string GOOD_TAIL = ",GW:10.0.0.1,NM:255.255.255.0,BC:10.0.0.255";

// "ip gw nm bc" of every entry the load made Available, in pool order.
std::vector<std::string> available_entries()
{
    std::vector<std::string> entries;
    // Allocating uses the entries up: afterwards they are no longer Available. The bound ends the
    // loop even if the store never reports that it is empty.
    for (int i = 0; i < DISCOVERY_NETWORK_ENTRIES; ++i) {
        const int index = discovery_networkstore_allocateNetworkRecord();
        if (index < 0)
            break;
        uint32_t ip = 0, gw = 0, nm = 0, bc = 0;
        // The getters answer for Allocated entries, so the entry has to be allocated before it can
        // be read.
        discovery_networkstore_getIPAddress(&ip, index);
        discovery_networkstore_getGateway(&gw, index);
        discovery_networkstore_getNetmask(&nm, index);
        discovery_networkstore_getBroadcast(&bc, index);
        // Four buffers, because all four texts are alive in the one expression below; a shared
        // buffer would show the last address four times.
        char text[4][DISCOVERY_ADDRESS_TEXT_SIZE];
        entries.push_back(std::string(discovery_address_text(ip, text[0])) + " " + discovery_address_text(gw, text[1]) +
                          " " + discovery_address_text(nm, text[2]) + " " + discovery_address_text(bc, text[3]));
    }
    return entries;
}

std::string many_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "IP:10.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200) +
                ",GW:10.0.0.1,NM:255.255.0.0,BC:10.0.255.255\n";
    return text;
}

struct PoolFileCase {
    const char *name;
    std::string file;
    std::vector<std::string> entries; // all of them, or the first and the last of `count`
    std::vector<std::string> skipped; // messages printed for skipped lines
    std::size_t count = 0;            // when not all entries are listed
};

// Makes GoogleTest show the case's name in its messages instead of the struct's contents.
void PrintTo(const PoolFileCase &c, std::ostream *out)
{
    *out << c.name;
}

class discovery_pool_file : public testing::TestWithParam<PoolFileCase> {
protected:
    void SetUp() override
    {
        // Mounted first, so that the file written by the test lands in the private file system and
        // disappears from the next test's view.
        vosttest::mountTmpfs("/usr/local");
        discovery_networkstore_initNetworkStore();
    }
};

TEST_P(discovery_pool_file, LoadsTheGoodLinesAndSkipsTheFaultyOnes)
{
    const PoolFileCase &c = GetParam();
    vosttest::writeFile(DISCOVERY_POOL_FILE, c.file);
    testing::internal::CaptureStdout();
    discovery_networkstore_loadNetworkData();
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string &message : c.skipped)
        EXPECT_NE(out.find("discovery.dat: " + message + "\n"), std::string::npos) << message << "\nin:\n" << out;
    // Compares two yes-or-no answers: a file with faulty lines must print at least one message,
    // and a file without them must print none.
    EXPECT_EQ(out.find("discovery.dat: ") == std::string::npos, c.skipped.empty()) << out;
    // Allocating prints a line for each entry; it is captured and dropped to keep the test's
    // output clear.
    testing::internal::CaptureStdout();
    const std::vector<std::string> entries = available_entries();
    testing::internal::GetCapturedStdout();
    // For a large pool the number of entries and its two ends are compared instead of the whole
    // list.
    if (c.count != 0) {
        EXPECT_EQ(entries.size(), c.count);
        EXPECT_EQ(entries.front(), c.entries.front());
        EXPECT_EQ(entries.back(), c.entries.back());
    } else {
        EXPECT_EQ(entries, c.entries);
    }
}

// 12 characters of address, 43 of GOOD_TAIL, 4 of ",XX:" and 10 of filler make 69, the longest
// line accepted; the next constant has one more. These strings are built from GOOD_TAIL when the
// program starts, so they must stay below it and above the table that uses them.
const std::string LINE_OF_69 = "IP:10.0.0.60" + GOOD_TAIL + ",XX:" + std::string(10, 'a');
const std::string LINE_OF_70 = "IP:10.0.0.61" + GOOD_TAIL + ",XX:" + std::string(11, 'a');
// Cut at 69 characters, its tail would read as a line of its own.
const std::string LONG_WITH_A_LINE_INSIDE = "XX:" + std::string(66, 'a') + "IP:10.0.0.62" + GOOD_TAIL;

const PoolFileCase POOL_FILES[] = {
    {"MissingGatewayComesFromTheLineBefore",
     "IP:10.0.0.50" + GOOD_TAIL + "\nIP:10.0.0.51,NM:255.255.255.0\nZZ:1,IP:10.0.0.52,GW:10.0.0.2\r\n",
     {"10.0.0.50 10.0.0.1 255.255.255.0 10.0.0.255", "10.0.0.51 10.0.0.1 255.255.255.0 10.0.0.255",
      "10.0.0.52 10.0.0.2 255.255.255.0 10.0.0.255"},
     {}},
    {"LinesWithoutAnAddressAreNotCopiesOfTheLineBefore",
     "IP:10.0.0.50" + GOOD_TAIL + "\nGW:10.0.0.2\n\nIP:10.0.0.51\n",
     {"10.0.0.50 10.0.0.1 255.255.255.0 10.0.0.255", "10.0.0.51 10.0.0.2 255.255.255.0 10.0.0.255"},
     {"line 2 skipped, no address", "line 3 skipped, no address"}},
    {"InvalidAddressesAreSkippedButTheirOtherValuesCarryOver",
     "IP:10.0.0.300" + GOOD_TAIL + "\nIP:banana,NM:255.255.0.0\nIP:10.0.0.52,GW:10.0.0\nIP:10.0.0.53,GW:10.0.0.2\n",
     {"10.0.0.53 10.0.0.2 255.255.0.0 10.0.0.255"},
     {"line 1 skipped, invalid address", "line 2 skipped, invalid address", "line 3 skipped, invalid address"}},
    {"FirstLineNeedsAllFourValues", "IP:10.0.0.50,GW:10.0.0.1\nIP:10.0.0.51,NM:255.255.255.0,BC:10.0.0.255\n",
     {"10.0.0.51 10.0.0.1 255.255.255.0 10.0.0.255"}, {"line 1 skipped, invalid address"}},
    {"BroadcastAndNetworkAddressesAreNeverHandedOut",
     "IP:10.0.0.255" + GOOD_TAIL + "\nIP:255.255.255.255\nIP:10.0.0.0\nIP:0.0.0.0\n" +
         "IP:10.0.0.127,GW:10.0.0.1,NM:255.255.255.128,BC:10.0.0.255\nIP:10.0.0.126\n",
     {"10.0.0.126 10.0.0.1 255.255.255.128 10.0.0.255"},
     {"line 1 skipped, broadcast or unspecified address", "line 2 skipped, broadcast or unspecified address",
      "line 3 skipped, broadcast or network address", "line 4 skipped, broadcast or unspecified address",
      "line 5 skipped, broadcast or network address"}},
    {"RepeatedAddressIsHandedOutOnce",
     "IP:10.0.0.50" + GOOD_TAIL + "\nIP:10.0.0.50,GW:10.0.0.9\n",
     {"10.0.0.50 10.0.0.1 255.255.255.0 10.0.0.255"}, {"line 2 skipped, address already in the pool"}},
    {"LinesLongerThan69CharactersAreSkippedWhole",
     LINE_OF_69 + "\n" + LINE_OF_70 + "\n" + LONG_WITH_A_LINE_INSIDE + "\nIP:10.0.0.63\n" + LINE_OF_70,
     {"10.0.0.60 10.0.0.1 255.255.255.0 10.0.0.255", "10.0.0.63 10.0.0.1 255.255.255.0 10.0.0.255"},
     {"line 2 skipped, longer than 69 characters", "line 3 skipped, longer than 69 characters",
      "line 5 skipped, longer than 69 characters"}},
    {"LinesBeyondThePoolAreSkipped", many_lines(260),
     {"10.0.1.1 10.0.0.1 255.255.0.0 10.0.255.255", "10.0.2.50 10.0.0.1 255.255.0.0 10.0.255.255"},
     {"the pool is full, line 251 and after skipped"},
     250},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(discovery_pool, discovery_pool_file, testing::ValuesIn(POOL_FILES),
                         [](const testing::TestParamInfo<PoolFileCase> &info) { return std::string(info.param.name); });

// Same preparation as for the file cases, for tests that need more than one load or look at single
// entries.
class discovery_pool : public testing::Test {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/usr/local");
        discovery_networkstore_initNetworkStore();
    }
};

TEST_F(discovery_pool, MissingFileLeavesThePoolAsItWas)
{
    vosttest::writeFile(DISCOVERY_POOL_FILE, "IP:10.0.0.50" + GOOD_TAIL + "\n");
    // This capture stays open until the end of the test and takes in the messages of both loads
    // and of the allocations.
    testing::internal::CaptureStdout();
    discovery_networkstore_loadNetworkData();
    ::unlink(DISCOVERY_POOL_FILE);
    // The second load finds no file and must report the system's reason on standard error.
    testing::internal::CaptureStderr();
    discovery_networkstore_loadNetworkData();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "discovery.dat: No such file or directory\n");
    // Exactly one entry: the failed load has neither emptied the pool nor added the address again.
    EXPECT_EQ(available_entries().size(), 1u);
    testing::internal::GetCapturedStdout();
}

TEST_F(discovery_pool, PrintsEveryUsedEntryAndGivesBackOnlyPoolAddresses)
{
    // The second line gives just an address; the printout below shows that it took over the other
    // three values.
    vosttest::writeFile(DISCOVERY_POOL_FILE, "IP:10.0.0.50" + GOOD_TAIL + "\nIP:10.0.0.51\n");
    testing::internal::CaptureStdout();
    discovery_networkstore_loadNetworkData();
    testing::internal::GetCapturedStdout();

    // A new capture, so that the text compared below starts with the allocation's own message and
    // holds nothing from the load.
    testing::internal::CaptureStdout();
    EXPECT_EQ(discovery_networkstore_allocateNetworkRecord(), 0);
    discovery_networkstore_printNetworkStore();
    // Two blocks are expected, one Allocated and one Available; the unused entries of the pool are
    // not printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mcast: Allocated NwStore index 0\n"
              "-------------------------------\n"
              "Index:             0\n"
              "Status:            Allocated\n"
              "IPAddress:         10.0.0.50\n"
              "Gateway:           10.0.0.1\n"
              "Netmask:           255.255.255.0\n"
              "Broadcast:         10.0.0.255\n"
              "-------------------------------\n"
              "-------------------------------\n"
              "Index:             1\n"
              "Status:            Available\n"
              "IPAddress:         10.0.0.51\n"
              "Gateway:           10.0.0.1\n"
              "Netmask:           255.255.255.0\n"
              "Broadcast:         10.0.0.255\n"
              "-------------------------------\n");

    uint32_t value = 0;
    EXPECT_EQ(discovery_networkstore_getIPAddress(&value, 1), -1) << "entry 1 is not Allocated";
    EXPECT_EQ(discovery_networkstore_freeNetworkRecord(address_of("0.0.0.0")), -1)
        << "an unused entry must not become an Available 0.0.0.0";
    // An address that the pool never held is refused with -1, while an allocated one is given back
    // with 1.
    EXPECT_EQ(discovery_networkstore_freeNetworkRecord(address_of("10.0.0.99")), -1);
    EXPECT_EQ(discovery_networkstore_freeNetworkRecord(address_of("10.0.0.50")), 1);
    testing::internal::CaptureStdout();
    // Both entries can be allocated: the one just given back and the one that was never taken.
    EXPECT_EQ(available_entries().size(), 2u);
    // Nothing is left after that, and an empty pool answers -1 instead of an index.
    EXPECT_EQ(discovery_networkstore_allocateNetworkRecord(), -1);
    testing::internal::GetCapturedStdout();
}

} // namespace
