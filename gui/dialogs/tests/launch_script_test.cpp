// The RDP client's launch script and the hand-over file: the command line
// built from connection records (the worked example byte for byte), each
// script run by sh against a recording client, and the files readable by
// their owner only.
#include "isolation.h"
#include "launch_script.h"

#include <QDomDocument>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace {

using Attributes = std::map<std::string, std::string>;

// Builds one Connection element from name/value pairs and hangs it in the document, which must
// outlive the use made of it. QDomElement is a shared handle, so attributes set later on the
// returned record also change the node in the document; the shell test below adds its hostile
// values that way.
QDomElement connection(QDomDocument &document, const Attributes &attributes)
{
    QDomElement record = document.createElement("Connection");
    for (const auto &[name, value] : attributes)
        record.setAttribute(QString::fromStdString(name), QString::fromStdString(value));
    document.appendChild(record);
    return record;
}

// The defaults are those of the worked example: hot key 2, no inactivity limit, a single-head
// model. A hot key of 0 leaves --hotkey off the line, whereas 0 minutes still prints "--inactive
// 0". The model number matters to the extended-desktop cases, where VRX-012-A yields --dual and
// VRX-030-A does not.
launch::UnitSettings unitWith(int hotKey = 2, int minutes = 0, const char *model = "VRX-010-A")
{
    launch::UnitSettings unit;
    unit.resolution = "1280x1024";
    unit.hotKey = hotKey;
    unit.inactivityMinutes = minutes;
    unit.modelNumber = model;
    return unit;
}

struct LineCase {
    // For the reader of the table; the instantiated tests are named by index, so this text does
    // not appear in their names.
    const char *name;
    Attributes record;
    launch::UnitSettings unit;
    const char *line;  // the script's second line after "/usr/bin/dfreerdp "
};


// The rows pin down how attributes combine. Port 3389 adds no -t, while 3390 gives "-t 3390"; a
// missing colour depth becomes 32. The link type shows in one flag: a direct record gets -o, a
// shared one via a transmitter gets --shared, and a private one via a transmitter gets neither.
// Audio via the transmitter adds "feedback:0", which direct audio lacks. The password stands in
// quotes even when it is as plain as 'secret'.
const LineCase LINE_CASES[] = {
    {"worked example: via transmitter, private, audio and USB",
     {{"Name", "Desk"}, {"IP_address", "192.168.1.22"}, {"Port", "3389"}, {"Colour_depth", "32"},
      {"viaTX", "true"}, {"Connection_type", "Private"}, {"Audio", "Yes"}, {"USB_Redirection", "Yes"}},
     unitWith(),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache --plugin rdpsnd --data alsa:hw:0,0 feedback:0 -- "
     "--plugin drdynvc --data urbchan -- --hotkey 2 --inactive 0 192.168.1.22"},
    {"another port, empty colour depth, no hot key, direct without audio",
     {{"IP_address", "10.0.0.5"}, {"Port", "3390"}},
     unitWith(0, 15),
     "-t 3390 -g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache -o --inactive 15 10.0.0.5"},
    {"colour depth 16, NLA, domain, credentials, direct audio, pre-emption",
     {{"IP_address", "10.0.0.5"}, {"Colour_depth", "16"}, {"NLA", "Yes"}, {"Domain", "CORP"},
      {"User_Name", "alice"}, {"Password", "secret"}, {"Application", "calc.exe"}, {"Directory", "C:/work"},
      {"Audio", "Yes"}, {"PreEmption_mode", "true"}},
     unitWith(4),
     "-s calc.exe -c C:/work -u alice -p 'secret' -g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 16 "
     "-x l --rfx --ignore-certificate --no-tls --composition -d CORP --no-osb --no-bmp-cache "
     "--plugin rdpsnd --data alsa:hw:0,0 -- --preempt --hotkey 4 --inactive 0 10.0.0.5"},
    {"shared, not via a transmitter: no redirection at all",
     {{"IP_address", "10.0.0.5"}, {"Connection_type", "Shared"}, {"Audio", "Yes"}, {"USB_Redirection", "Yes"},
      {"PreEmption_mode", "true"}},
     unitWith(0),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache --inactive 0 10.0.0.5"},
    {"shared via a transmitter",
     {{"IP_address", "10.0.0.5"}, {"Connection_type", "Shared"}, {"viaTX", "true"}, {"Audio", "Yes"},
      {"USB_Redirection", "Yes"}},
     unitWith(0),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache --shared --inactive 0 10.0.0.5"},
    {"broker with an empty load-balance value: an explicit empty argument",
     {{"IP_address", "10.0.0.5"}, {"Broker", "Yes"}},
     unitWith(0),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --loadbalanceinfo '' --no-osb --no-bmp-cache -o --inactive 0 10.0.0.5"},
    {"extended desktop on a dual-head unit",
     {{"IP_address", "10.0.0.5"}, {"ExtDesk", "Yes"}},
     unitWith(1, 0, "VRX-012-A"),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache -o --dual --hotkey 1 --inactive 0 10.0.0.5"},
    {"extended desktop on a single-head unit",
     {{"IP_address", "10.0.0.5"}, {"ExtDesk", "Yes"}},
     unitWith(3, 0, "VRX-030-A"),
     "-g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 -a 32 -x l --rfx --ignore-certificate --no-tls "
     "--no-nla --composition --no-osb --no-bmp-cache -o --hotkey 3 --inactive 0 10.0.0.5"},
};

class CommandLineTable : public ::testing::TestWithParam<LineCase>
{
};

// The address goes in as an argument of its own beside the record and comes out as the last word
// of the line. Since the comparison covers the whole text, a moved option, a doubled space or a
// lost final newline fails the row.
TEST_P(CommandLineTable, ItemsInTheirOrderWithSafeValuesAsTheRecordHoldsThem)
{
    const LineCase &c = GetParam();
    QDomDocument document;
    const QDomElement record = connection(document, c.record);
    const launch::CommandLine line =
        launch::commandItems(record, record.attribute("IP_address"), c.unit);
    EXPECT_EQ(launch::scriptText(c.unit.resolution, line.items).toStdString(),
              std::string("export DFBARGS=mode=1280x1024\n/usr/bin/dfreerdp ") + c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Records, CommandLineTable, ::testing::ValuesIn(LINE_CASES),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, which the spaces and commas of the rows' names
                             // would break, so the index is used: the first row runs as "case0".
                             return "case" + std::to_string(info.index);
                         });

// One set of items feeds both texts, so the two can be compared: the masked one for the log and
// the real one for the shell.
TEST(CommandLine, ThePasswordIsMaskedInWhatIsLogged)
{
    QDomDocument document;
    const QDomElement record =
        connection(document, {{"IP_address", "10.0.0.5"}, {"User_Name", "alice"}, {"Password", "s3cr'et"}});
    const launch::CommandLine line = launch::commandItems(record, "10.0.0.5", unitWith(0));
    const QString logged = launch::maskedScriptText("1280x1024", line);
    // Looks for the part before the apostrophe. The whole password would be missing from the text
    // even without a mask, because quoting splits it at that character.
    EXPECT_FALSE(logged.contains("s3cr"));
    // The mask has eight asterisks although the password has seven characters, so its length does
    // not show in the log.
    EXPECT_TRUE(logged.contains("-u alice -p '********' -g"));
    // Inside single quotes the shell takes no escape, so an apostrophe is written by closing the
    // quotes, adding \' and opening them again: s3cr'et becomes 's3cr'\''et'.
    EXPECT_TRUE(launch::scriptText("1280x1024", line.items).contains("-p 's3cr'\\''et'"));
}

// ------------------------------------------------ scripts run by the shell

// Stands in for the client: writes DFBARGS and then each argument,
// NUL-terminated. The script's client path is pointed at it.
const char RECORDER[] = "#!/bin/sh\n"
                        "{ printf '%s\\0' \"$DFBARGS\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } "
                        "> \"$RECORD\"\n";

// Returns what the client would have received: the value of DFBARGS first, then the arguments in
// order. The script itself stays as generated except for the client's path, so the quoting under
// test is what sh really parses.
std::vector<std::string> runScript(const vosttest::TempDir &dir, const QByteArray &script)
{
    const std::string recorder = dir / "dfreerdp";
    vosttest::writeFile(recorder, RECORDER);
    ::chmod(recorder.c_str(), 0755);
    std::string text = script.toStdString();
    const std::string client = "\n/usr/bin/dfreerdp ";
    // Searching with the newline in front finds the path at the start of a line, not inside some
    // value. The replacement then skips that newline and keeps the trailing space: of the 19
    // characters, 17 are exchanged.
    const size_t at = text.find(client);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        text.replace(at + 1, client.size() - 2, recorder);
    vosttest::writeFile(dir / "startapp.sh", text);
    const std::string record = dir / "record";
    // The change of directory makes a stray "touch pwned" land in the temporary directory, where
    // the test looks for it. RECORD is set for sh and inherited by the recorder, which writes its
    // output there.
    const std::string command = "cd " + dir.path() + " && RECORD=" + record + " sh " + (dir / "startapp.sh");
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> words;
    const std::string bytes = vosttest::readFile(record);
    size_t start = 0;
    // Splits at NUL, the one byte an argument cannot contain, so newlines and spaces inside values
    // survive. Two NULs in a row give an empty string, which keeps an empty argument visible in
    // the result.
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(bytes.substr(start, end - start));
    return words;
}

// Mixes both kinds of quote, substitutions, separators, redirections, wildcards, a variable, a tab
// and a newline. Any "touch pwned" that the shell carried out would leave a file behind as
// evidence.
const char HOSTILE[] = "a'b\"c $(touch pwned) `touch pwned` ; touch pwned | & < > * ? ~ \\ $HOME\t!#\nnext";

TEST(LaunchScriptUnderSh, ValuesFullOfShellCharactersReachTheClientAsSingleArguments)
{
    vosttest::TempDir dir;
    QDomDocument document;
    const QString hostile = QString::fromUtf8(HOSTILE);
    // The port holds a space, so "33 89" must still arrive as one word. Broker is set so that the
    // load-balance value is put on the line as well.
    QDomElement record = connection(document, {{"IP_address", "10.0.0.5"}, {"Port", "33 89"}, {"Broker", "Yes"},
                                               {"Colour_depth", "15"}});
    // The attribute's own name is added to the end of each value; two values swapped on the
    // command line would otherwise look alike.
    for (const char *name : {"Application", "Directory", "User_Name", "Password", "Domain", "Load_Bal"})
        record.setAttribute(name, hostile + name);
    launch::UnitSettings unit = unitWith(2, 5);
    // The resolution reaches the script in three places: the DFBARGS export on the first line, -g,
    // and --dfb:mode=. The expected list checks each of them.
    unit.resolution = "1280x1024; touch pwned";
    const launch::CommandLine line = launch::commandItems(record, "10.0.0.5", unit);
    const std::vector<std::string> argv = runScript(dir, launch::scriptText(unit.resolution, line.items));

    const std::string h = HOSTILE;
    const std::string res = "1280x1024; touch pwned";
    const std::vector<std::string> expected = {
        "mode=" + res, "-t", "33 89", "-s", h + "Application", "-c", h + "Directory", "-u", h + "User_Name", "-p",
        h + "Password", "-g", res, "--dfb:no-banner", "--dfb:mode=" + res, "-a", "15", "-x", "l", "--rfx",
        "--ignore-certificate", "--no-tls", "--no-nla", "--composition", "-d", h + "Domain",
        "--loadbalanceinfo", h + "Load_Bal", "--no-osb", "--no-bmp-cache", "-o", "--hotkey", "2", "--inactive",
        "5", "10.0.0.5"};
    EXPECT_EQ(argv, expected);
    // Equal arguments alone would not show that a command ran on the side, so the file such a
    // command would create is checked too.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir / "pwned")));
}

// The empty load-balance value has to arrive as an argument of length zero. If the shell dropped
// it, --loadbalanceinfo would take the following --no-osb as its value. The password "plain" must
// arrive without the quotes it has in the script.
TEST(LaunchScriptUnderSh, TheWorkedExampleAndAnEmptyLoadBalanceValueGiveTheExpectedArguments)
{
    vosttest::TempDir dir;
    QDomDocument document;
    const QDomElement record = connection(
        document, {{"IP_address", "192.168.1.22"}, {"Port", "3389"}, {"Colour_depth", "32"}, {"viaTX", "true"},
                   {"Audio", "Yes"}, {"USB_Redirection", "Yes"}, {"Broker", "Yes"}, {"Password", "plain"}});
    const launch::CommandLine line = launch::commandItems(record, "192.168.1.22", unitWith());
    const std::vector<std::string> expected = {
        "mode=1280x1024", "-p", "plain", "-g", "1280x1024", "--dfb:no-banner", "--dfb:mode=1280x1024", "-a", "32",
        "-x", "l", "--rfx", "--ignore-certificate", "--no-tls", "--no-nla", "--composition", "--loadbalanceinfo", "",
        "--no-osb", "--no-bmp-cache", "--plugin", "rdpsnd", "--data", "alsa:hw:0,0", "feedback:0", "--",
        "--plugin", "drdynvc", "--data", "urbchan", "--", "--hotkey", "2", "--inactive", "0", "192.168.1.22"};
    EXPECT_EQ(runScript(dir, launch::scriptText("1280x1024", line.items)), expected);
}

// ------------------------------------------------------------ the files

TEST(HandoverFile, NamesTheUserAndTheRowAndIsReadableByItsOwnerOnly)
{
    vosttest::TempDir dir;
    const QString path = QString::fromStdString(dir / "logAfterConnect.xml");
    // Starts from an existing file with mode 0644, so the test shows that old content is replaced
    // and old permissions are narrowed, not just that a new file is created with the right mode.
    vosttest::writeFile(path.toStdString(), "an older, longer file that anyone could read\n");
    ::chmod(path.toLocal8Bit().constData(), 0644);
    ASSERT_TRUE(launch::writeOwnerOnlyFile(path, launch::handoverText("bob <&\"'>", 3, "Desk & Co")));
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    // The mask removes the file-type bits and keeps the set-id and sticky bits, so the mode must
    // be exactly 0600 with nothing extra.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The opening is compared as bytes, because parsing would hide a change in layout. The
    // attributes are then read back through the parser, which fails if &, < or the quotes were not
    // escaped.
    EXPECT_TRUE(bytes.startsWith("<root>\n <Current_user "));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(bytes));
    const QDomElement root = document.documentElement();
    EXPECT_EQ(root.tagName(), "root");
    EXPECT_EQ(root.firstChildElement("Current_user").attribute("User_Name"), "bob <&\"'>");
    const QDomElement vm = root.firstChildElement("Connected_VM");
    EXPECT_EQ(vm.attribute("VM_row"), "3");
    EXPECT_EQ(vm.attribute("VM_name"), "Desk & Co");

    // The broker's form: no VM_name.
    const QByteArray broker = launch::handoverText("Connection_Broker", 0, QString());
    ASSERT_TRUE(document.setContent(broker));
    // Uses hasAttribute() because attribute() returns an empty string both for a missing attribute
    // and for an empty one.
    EXPECT_FALSE(document.documentElement().firstChildElement("Connected_VM").hasAttribute("VM_name"));
}

TEST(HandoverFile, AFileThatCannotBeWrittenIsReportedAsSuch)
{
    // The directory does not exist, so the file cannot be created there; the failure has to come
    // back as false for the caller to act on.
    EXPECT_FALSE(launch::writeOwnerOnlyFile("/nonexistent-dir/startapp.sh", "x"));
}

} // namespace
