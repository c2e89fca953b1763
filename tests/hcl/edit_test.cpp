/*
 * Exercises editing of HCL syntax trees: values are set, attributes and blocks are added, removed,
 * moved or copied, and the resulting text is compared. Most tests parse the shared sample, reach a
 * node through the file's body, edit it in place and read the whole file back with bytes(). The
 * expected text is often the sample with one piece cut or replaced, which shows that the rest
 * stays byte for byte. Later tests look at ownership, with nodes that live on after the file they
 * came from, and at edited text that must parse again.
 */
#include <gtest/gtest.h>

#include "hcl/hcl.h"
#include "hcl/value.h"

namespace {

// Several tests find their place in this text by searching for pieces such as "null # generated"
// or "  # the model", and take blocks by index. A change here must keep those pieces, their first
// occurrence and the order of the two resources.
const char* kResource = R"(# __generated__ by Terraform
resource "orvane_dashboard" "_abc" {
  # the model
  config_json = "{\"title\":\"T\"}"
  folder      = null # generated
  org_id      = "1"
  nested {
    inner {
    }
  }
}

resource "orvane_folder" "_f" {
  title = "Folder"
}
)";

hcl::File parse(const char* src) {
  auto f = hcl::parseFile(src, "x.tf");
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return std::move(*f);
}

TEST(Edit, SetStringKeepsNameCommentsAndTheRest) {
  hcl::File f = parse(kResource);
  hcl::Block* b = f.body().blocks("resource")[0];
  // setString takes plain text, so the quotes are escaped and "${" becomes "$${"; otherwise the
  // value would be read as a template.
  b->body().attribute("folder")->setString("a \"b\" ${c}");
  std::string want = kResource;
  // Only the four characters of "null" are replaced, which leaves the comment behind the value in
  // the expected text.
  want.replace(want.find("null # generated"), 4, R"("a \"b\" $${c}")");
  EXPECT_EQ(f.bytes(), want);
}

TEST(Edit, SetTraversal) {
  hcl::File f = parse(kResource);
  hcl::Block* b = f.body().blocks("resource")[0];
  b->body().setAttributeTraversal("folder", hcl::traversal("orvane_folder", {"_f", "uid"}));
  // The expression's text includes the space after the equals sign, hence the leading blank.
  EXPECT_EQ(b->body().attribute("folder")->exprText(), " orvane_folder._f.uid");
  EXPECT_NE(f.bytes().find("  folder      = orvane_folder._f.uid # generated\n"), std::string::npos);
}

TEST(Edit, SetRawMultiLineIsIndentedForItsLevel) {
  hcl::File f = parse(kResource);
  hcl::Block* b = f.body().blocks("resource")[0];
  // The first line stays beside the equals sign and each later one gains the attribute's own two
  // spaces: "  title" moves to four, "})" to two.
  b->body().attribute("config_json")->setRaw("jsonencode({\n  title = \"T\"\n})");
  EXPECT_NE(f.bytes().find("  config_json = jsonencode({\n    title = \"T\"\n  })\n  folder"), std::string::npos)
      << f.bytes();
  // Raw text is taken as HCL source, so "${path.module}" stays a template here, where setString
  // would escape it.
  b->body().attribute("config_json")->setRaw("file(\"${path.module}/files/_abc.json\")");
  EXPECT_EQ(b->body().attribute("config_json")->exprText(), " file(\"${path.module}/files/_abc.json\")");
}

TEST(Edit, SetRawTokensCopiesAnotherExpression) {
  hcl::File f = parse(kResource);
  hcl::Body& body = f.body().blocks("resource")[0]->body();
  // The copied tokens bring their leading space along, so the result needs no spacing of its own.
  body.attribute("folder")->setRawTokens(body.attribute("org_id")->exprTokens());
  EXPECT_EQ(body.attribute("folder")->exprText(), " \"1\"");
}

TEST(Edit, SetValueRendersObjects) {
  hcl::File f = parse(kResource);
  hcl::Body& body = f.body().blocks("resource")[1]->body();
  // Given as b, a-b, the keys are written in sorted order. The one with a dash is quoted, and its
  // five characters with quotes set the column to which b is padded.
  hcl::Value v = hcl::Value::Object({{"b", hcl::Value::Number(2)}, {"a-b", hcl::Value::String("x")}});
  body.setAttributeValue("settings", v);
  EXPECT_NE(f.bytes().find("  title = \"Folder\"\n  settings = {\n    \"a-b\" = \"x\"\n    b     = 2\n  }\n}\n"),
            std::string::npos)
      << f.bytes();
  // A multi-line value does not join the alignment of its neighbours.
  EXPECT_EQ(f.formatted(), f.bytes());
  // The attribute after the multi-line value starts a new alignment group: n gets a single space,
  // not the width of "settings".
  body.setAttributeValue("n", hcl::Value::Number(1));
  EXPECT_NE(f.formatted().find("  }\n  n = 1\n}\n"), std::string::npos) << f.formatted();
}

TEST(Edit, NewAttributeInNestedBlock) {
  hcl::File f = parse(kResource);
  hcl::Block* inner = f.body().blocks("resource")[0]->body().blocks("nested")[0]->body().blocks("inner")[0];
  // The block is empty, so there is no neighbour to take the indentation from; three levels of
  // nesting give six spaces.
  inner->body().setAttributeString("x", "y");
  EXPECT_NE(f.bytes().find("    inner {\n      x = \"y\"\n    }\n"), std::string::npos) << f.bytes();
}

TEST(Edit, RemoveAttributeTakesItsCommentsAndLine) {
  hcl::File f = parse(kResource);
  hcl::Body& body = f.body().blocks("resource")[0]->body();
  EXPECT_TRUE(body.removeAttribute("config_json"));
  EXPECT_TRUE(body.removeAttribute("folder"));
  // A name that is no longer there is reported with false and changes nothing.
  EXPECT_FALSE(body.removeAttribute("folder"));
  std::string want = kResource;
  // One cut covers both removals, from the comment above config_json up to org_id, so it also
  // takes the comment that trails folder.
  want.erase(want.find("  # the model"), want.find("  org_id") - want.find("  # the model"));
  EXPECT_EQ(f.bytes(), want);
}

TEST(Edit, RemoveNestedBlocksDepthFirst) {
  hcl::File f = parse(kResource);
  hcl::Body& body = f.body().blocks("resource")[0]->body();
  hcl::Block* nested = body.blocks("nested")[0];
  hcl::Block* inner = nested->body().blocks("inner")[0];
  EXPECT_TRUE(inner->body().empty());
  // The inner block goes first, which leaves its parent empty and ready to be removed in turn. A
  // second removal of the same block returns false.
  EXPECT_TRUE(nested->body().removeBlock(inner));
  EXPECT_TRUE(nested->body().empty());
  EXPECT_FALSE(nested->body().removeBlock(inner));
  EXPECT_TRUE(body.removeBlock(nested));
  EXPECT_EQ(f.body().blocks("resource")[0]->body().blocks().size(), 0u);
  EXPECT_NE(f.bytes().find("  org_id      = \"1\"\n}\n"), std::string::npos) << f.bytes();
}

TEST(Edit, RemoveTopLevelBlock) {
  hcl::File f = parse(kResource);
  ASSERT_TRUE(f.body().removeBlock(f.body().blocks("resource")[1]));
  std::string want = kResource;
  // The cut runs to the end of the text; the blank line that stood between the two blocks stays.
  want.erase(want.find("resource \"orvane_folder\""));
  EXPECT_EQ(f.bytes(), want);
}

TEST(Edit, AppendBuiltBlocks) {
  hcl::File f;
  hcl::Block imp("import");
  imp.body().setAttributeTraversal("to", hcl::traversal("orvane_folder", {"_f"}));
  imp.body().setAttributeString("id", "f");
  // The finished block is moved into the file. appendNewBlock below works the other way: it
  // returns a reference to a block already in the file, which is then filled in place.
  f.body().appendBlock(std::move(imp));
  // Appending blocks adds no space between them, so the blank line has to be asked for.
  f.body().appendNewline();
  hcl::Block& p = f.body().appendNewBlock("provider", {"orvane"});
  p.body().setAttributeString("url", "http://localhost:3000/");
  hcl::Block& realm = p.body().appendNewBlock("realm", {});
  realm.body().setAttributeString("type", "stack");
  EXPECT_EQ(f.bytes(),
            "import {\n  to = orvane_folder._f\n  id = \"f\"\n}\n\nprovider \"orvane\" {\n"
            "  url = \"http://localhost:3000/\"\n  realm {\n    type = \"stack\"\n  }\n}\n");
}

TEST(Edit, AppendToFileWithoutFinalNewline) {
  hcl::File f = parse("a = 1");
  f.body().appendNewBlock("b", {"x"});
  // The unfinished last line is ended first; otherwise the block header would run on behind "a =
  // 1".
  EXPECT_EQ(f.bytes(), "a = 1\nb \"x\" {\n}\n");
  auto again = hcl::parseFile(f.bytes());
  ASSERT_TRUE(again.has_value());
}

TEST(Edit, BlocksMoveBetweenFilesAndOutliveTheirSource) {
  hcl::File target;
  {
    hcl::File source = parse(kResource);
    // A clone leaves the source whole while its blocks are walked, and the target is read only
    // after the source has been destroyed.
    for (hcl::Block* b : source.body().blocks()) target.body().appendBlock(b->clone());
  }
  EXPECT_EQ(target.body().blocks().size(), 2u);
  EXPECT_NE(target.bytes().find("resource \"orvane_folder\" \"_f\" {\n  title = \"Folder\"\n}\n"), std::string::npos);
}

// Parsed nodes moved out of their file, assigned to, or assigned from stay usable after the
// file is gone (the sanitizer build checks the memory).
TEST(Edit, ParsedNodesMovedAndAssignedOutliveTheirFile) {
  // The two nodes declared out here receive parts of a file that dies at the end of the inner
  // scope, so the checks after it read only what was taken over.
  hcl::Block moved("x");
  hcl::File other = parse("a = \"other\"\nb {\n  c = 2\n}\n");
  {
    hcl::File source = parse(kResource);
    hcl::Block* dash = source.body().blocks()[0];
    moved = std::move(*dash);                                      // from a parsed block
    *source.body().blocks()[1] = std::move(*other.body().blocks()[0]);  // into a parsed block
    *other.body().attribute("a") = *moved.body().attribute("org_id");   // into a parsed attribute
    // The source's second block now holds "b { c = 2 }" from the other file, and that is what
    // moves on and is appended below.
    hcl::Block taken(std::move(*source.body().blocks()[1]));
    other.body().appendBlock(std::move(taken));
    // moved-from blocks stay as empty shells
    EXPECT_EQ(source.bytes(), "# __generated__ by Terraform\nresource \"orvane_dashboard\" \"_abc\" {\n}\n\nb {\n}\n");
  }
  EXPECT_EQ(moved.type(), "resource");
  EXPECT_NE(moved.clone().body().attribute("config_json"), nullptr);
  hcl::File target;
  target.body().appendBlock(std::move(moved));
  EXPECT_NE(target.bytes().find("  org_id      = \"1\"\n"), std::string::npos);
  // The assigned attribute replaces name, value and spacing together, so "a" becomes org_id with
  // its old indentation. The first b is the shell left by the move, the second the block that came
  // back by way of the source.
  EXPECT_EQ(other.bytes(), "  org_id      = \"1\"\nb {\n}\nb {\n  c = 2\n}\n");
}

TEST(Edit, EditsMakeParseableText) {
  hcl::File f = parse(kResource);
  for (hcl::Block* b : f.body().blocks("resource")) {
    // The three elements cover a string that needs "%{" escaped as "%%{", a literal and a null,
    // written over each attribute of both resources.
    for (hcl::Attribute* a : b->body().attributes())
      a->setValue(hcl::Value::Tuple({hcl::Value::String("%{x}"), hcl::Value::Bool(true), hcl::Value::Null()}));
  }
  auto again = hcl::parseFile(f.bytes());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body().blocks()[1]->body().attribute("title")->exprText(), " [\"%%{x}\", true, null]");
}

}  // namespace
