/*
 * Writes small XML files into a temporary folder, runs TavrixCfgParser over them and compares the
 * return value, the filled CfgObjMap and the captured log with what is expected. Cases that differ
 * only in their content go through a table with one parameterised body; array contents, enum ids,
 * the exact log and unusable files have tests of their own. The log capture has to exist before
 * ParseFile runs. The test keeps its own reference to the map it hands to the parser, so the
 * contents can be read after a failed parse too.
 */
#include "TestSupport.h"

#include "config/TavrixCfgParser.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// The declaration with its newline is 22 characters long, and the table relies on that: substr(22)
// on a document from root() leaves text that starts at the root element. A change here needs the
// same change there.
const char* const kDecl = "<?xml version=\"1.0\"?>\n";

struct ParseCase {
    const char* name;
    std::string xml;
    bool result;
    std::vector<std::string> messages;              // expected log lines (error level)
    std::vector<std::pair<std::string, std::string>> vars; // name -> value expected in the map
    std::vector<std::string> absent;                // names that must not be in the map
};

// attrs replaces the version attribute rather than adding to it, and must bring its own leading
// space. Passing an empty string gives a root element without a version.
std::string root(const std::string& body, const std::string& attrs = " Version=\"1.0\"")
{
    return std::string(kDecl) + "<TavrixConfig" + attrs + ">" + body + "</TavrixConfig>\n";
}

class CfgParserTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CfgParserTable, Parse)
{
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("config.xml");
    tvx::test::writeFile(path, c.xml);
    LogCapture log(Log::eDebug);
    auto map = std::make_shared<CfgObjMap>();
    TavrixCfgParser parser(map);
    EXPECT_EQ(parser.ParseFile(path), c.result);
    const std::string text = log.text();
    // Each entry is searched for as a substring behind the level tag, so the start of a line is
    // enough where the rest holds the temporary path. Further log lines do not fail a case.
    for (const auto& m : c.messages)
        EXPECT_NE(text.find("[error]" + m), std::string::npos) << "missing: " << m << "\nlog:\n" << text;
    // The assertion ends the case before at() is called for a name that is not in the map.
    for (const auto& [n, v] : c.vars) {
        ASSERT_TRUE(map->exists(n)) << n;
        EXPECT_EQ(map->at(n)->getStr(), v) << n;
    }
    for (const auto& n : c.absent)
        EXPECT_FALSE(map->exists(n)) << n;
}

// A true result does not mean a silent parse: ValueOnly logs an error yet stores "x" under the
// empty name, and ArrWithoutName loses the whole array, In included, while B after it is still
// read. A false result does not mean an empty map either: in ArrMemAtTop the walk stops at the
// stray member, so A from before it stays and B is missing. A wrong version or a missing
// declaration is noticed earlier, before A is stored.
INSTANTIATE_TEST_SUITE_P(
    Files, CfgParserTable,
    ::testing::Values(
        ParseCase{"Plain", root("<Var Name=\"A\" Value=\"1\"/><Var Value=\" x \" Name=\"B\"/>"), true, {},
                  {{"A", "1"}, {"B", " x "}}, {}},
        ParseCase{"CommentFirst", "<!-- c -->\n" + root("<Var Name=\"A\" Value=\"1\"/>").substr(22), false,
                  {"Missing default xml declaration node!\n"}, {}, {"A"}},
        // The XML library itself refuses a declaration that is not first.
        ParseCase{"DeclarationAfterComment", "<!-- c -->\n" + root("<Var Name=\"A\" Value=\"1\"/>"), false,
                  {"Failed to load xml: "}, {}, {"A"}},
        ParseCase{"NoDeclaration", root("<Var Name=\"A\" Value=\"1\"/>").substr(22), false,
                  {"Missing default xml declaration node!\n"}, {}, {"A"}},
        ParseCase{"WrongRoot", std::string(kDecl) + "<Other Version=\"1.0\"/>", false,
                  {"Failed to find node TavrixConfig!\n"}, {}, {}},
        ParseCase{"RootNameCase", std::string(kDecl) + "<tavrixconfig Version=\"1.0\"/>", false,
                  {"Failed to find node TavrixConfig!\n"}, {}, {}},
        ParseCase{"WrongVersion", root("<Var Name=\"A\" Value=\"1\"/>", " Version=\"1.1\""), false,
                  {"Tavrix Config version is wrong!\n"}, {}, {"A"}},
        ParseCase{"NoVersion", root("<Var Name=\"A\" Value=\"1\"/>", ""), false,
                  {"Tavrix Config version is wrong!\n"}, {}, {"A"}},
        ParseCase{"VersionNotFirst", root("<Var Name=\"A\" Value=\"1\"/>", " X=\"y\" Version=\"1.0\""), true, {},
                  {{"A", "1"}}, {}},
        ParseCase{"NotWellFormed", std::string(kDecl) + "<TavrixConfig Version=\"1.0\"><Var>", false,
                  {"Failed to load xml: "}, {}, {}},
        ParseCase{"EmptyRoot", root(""), true, {}, {}, {"OpcUaNamespace"}},
        ParseCase{"FirstDefinitionWins", root("<Var Name=\"A\" Value=\"1\"/><Var Name=\"A\" Value=\"2\"/>"), true,
                  {}, {{"A", "1"}}, {}},
        ParseCase{"ValueOnly", root("<Var Value=\"x\"/>"), true, {"Missing var node attribute!\n"}, {{"", "x"}}, {}},
        ParseCase{"UnexpectedVarAttribute", root("<Var Name=\"A\" Foo=\"f\" Value=\"1\"/>"), true,
                  {"Found in node var a not expected attribute!\n"}, {{"A", "1"}}, {}},
        ParseCase{"ArrMemAtTop",
                  root("<Var Name=\"A\" Value=\"1\"/><ArrMem Name=\"m\" Value=\"v\"/><Var Name=\"B\" Value=\"2\"/>"),
                  false, {"Found an array member node without an array node: \n"}, {{"A", "1"}}, {"B"}},
        ParseCase{"ArrWithoutName", root("<Arr Foo=\"L\"><Var Name=\"In\" Value=\"1\"/></Arr><Var Name=\"B\" Value=\"2\"/>"),
                  true, {"Array node wrong attribute found!\n"}, {{"B", "2"}}, {"L", "In"}},
        ParseCase{"VarInsideArr", root("<Arr Name=\"L\"><Var Name=\"Inner\" Value=\"i\"/></Arr>"), true, {},
                  {{"Inner", "i"}}, {}},
        ParseCase{"EntitiesAndComments", root("<!-- note --><Var Name=\"A\" Value=\"a&amp;b\"/>text"), true, {},
                  {{"A", "a&b"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The second member has Value before Name: the order of attributes must not matter, while the
// order of the members must survive.
TEST(CfgParser, ArrayMembersInOrder)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("c.xml"), root("<Arr Name=\"L\"><ArrMem Name=\"a\" Value=\"1\"/><ArrMem Value=\"2\" "
                                                  "Name=\"b\"/><ArrMem Name=\"c\" Value=\"3\"/></Arr>"));
    auto map = std::make_shared<CfgObjMap>();
    ASSERT_TRUE(TavrixCfgParser(map).ParseFile(dir.file("c.xml")));
    // The cast gives null if "L" was stored as something other than an array. The local map keeps
    // the array reachable after the temporary parser is gone.
    auto* arr = dynamic_cast<TavrixCfgArr*>(map->at("L"));
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->size(), 3u);
    const char* names[] = {"a", "b", "c"};
    const char* values[] = {"1", "2", "3"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(arr->at(i)->getName(), names[i]);
        EXPECT_EQ(arr->at(i)->getStr(), values[i]);
    }
}

// Member b has an attribute X where Value belongs. Reading of L stops there, so its size is 1 and
// the well-formed c is dropped as well, but the walk goes on to After and the file still counts as
// parsed.
TEST(CfgParser, BadArrayMemberEndsThatArrayOnly)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("c.xml"),
                         root("<Arr Name=\"L\"><ArrMem Name=\"a\" Value=\"1\"/><ArrMem Name=\"b\" X=\"1\"/>"
                              "<ArrMem Name=\"c\" Value=\"3\"/></Arr><Var Name=\"After\" Value=\"ok\"/>"));
    LogCapture log(Log::eDebug);
    auto map = std::make_shared<CfgObjMap>();
    EXPECT_TRUE(TavrixCfgParser(map).ParseFile(dir.file("c.xml")));
    EXPECT_TRUE(log.contains("[error]Found in array member node a not expected attribute!\n"));
    auto* arr = dynamic_cast<TavrixCfgArr*>(map->at("L"));
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->size(), 1u);
    EXPECT_EQ(map->at("After")->getStr(), "ok");
}

// The variables are looked up by enum id although the file names them by text. The stray array
// member makes the parse fail on purpose: the two variables before it must be bound to their ids
// all the same.
TEST(CfgParser, BusIdsBound)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("c.xml"), root("<Var Name=\"OpcUaNamespace\" Value=\"urn:x\"/>"
                                                  "<Var Name=\"OpcUaDeviceType\" Value=\"7\"/>"
                                                  "<ArrMem Name=\"m\" Value=\"v\"/>"));
    auto map = std::make_shared<CfgObjMap>();
    EXPECT_FALSE(TavrixCfgParser(map).ParseFile(dir.file("c.xml")));
    EXPECT_EQ(map->at(eOpcUaNamespace)->getStr(), "urn:x");
    EXPECT_EQ(map->at(eOpcUaDeviceType)->getInt(), 7);
}

// Compares the complete log, so an added, missing or reordered line fails. The array itself leaves
// no line, only its member does.
TEST(CfgParser, LogLinesOfTheWalk)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("c.xml"),
                         root("<Var Name=\"A\" Value=\"1\"/><Arr Name=\"L\"><ArrMem Name=\"m\" Value=\"v\"/></Arr>"));
    LogCapture log(Log::eDebug);
    EXPECT_TRUE(TavrixCfgParser(std::make_shared<CfgObjMap>()).ParseFile(dir.file("c.xml")));
    EXPECT_EQ(log.text(), "[debug]XML Load: " + dir.file("c.xml") +
                              "\n[debug]Added val node: A with value: 1\n[debug]Added array member node: m : v\n");
}

// Only a regular file of at most 4 MiB is read; anything else is refused at
// once with the reason (a pipe without a writer would block the start-up).
TEST(CfgParser, WhatIsNoUsableFile)
{
    TempDir dir;
    const std::string good = root("<Var Name=\"A\" Value=\"1\"/>");
    tvx::test::writeFile(dir.file("good.xml"), good);
    ASSERT_EQ(::symlink(dir.file("good.xml").c_str(), dir.file("link.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder.xml").c_str(), 0755), 0);
    tvx::test::writeFile(dir.file("huge.xml"), good);
    // The length grows to 209715200 bytes against a limit of 4194304, while the start stays the
    // valid document, so the size is the reason for the refusal.
    ASSERT_EQ(::truncate(dir.file("huge.xml").c_str(), 200 * 1024 * 1024), 0); // sparse: quick to make
    struct Case {
        const char* file;
        bool result;
        std::string reason;
    } cases[] = {
        {"link.xml", true, ""},
        {"missing.xml", false, "No such file or directory"},
        {"folder.xml", false, "Is a directory"},
        {"fifo.xml", false, "not a regular file"},
        {"huge.xml", false, "larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        // A new capture and a new map for each file keep the reason or the variable of one case
        // from satisfying the next.
        LogCapture log(Log::eDebug);
        auto map = std::make_shared<CfgObjMap>();
        EXPECT_EQ(TavrixCfgParser(map).ParseFile(dir.file(c.file)), c.result) << c.file;
        if (c.result) {
            EXPECT_EQ(map->at("A")->getStr(), "1");
        } else {
            EXPECT_TRUE(log.contains("[error]Failed to load xml: " + dir.file(c.file) + ": " + c.reason + "\n"))
                << log.text();
            // Unlike a bad element met in the middle of the walk, a file that cannot be loaded
            // must leave nothing in the map.
            EXPECT_TRUE(map->names().empty());
        }
    }
}

} // namespace
