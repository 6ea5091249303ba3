#include "platform/template/library.h"

#include <gtest/gtest.h>

#include <string>

namespace orvak::tmpl {
namespace {

std::string Render(const std::string& text) {
  Template t("t");
  t.Funcs(GenericFuncs());
  if (Error err = t.Parse(text)) return "parse: " + err.message();
  std::string out;
  if (Error err = t.Execute(out, Value())) return "exec: " + err.message();
  return out;
}

TEST(GenericFuncsTest, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      // Strings, with the pipeline's value last.
      {R"T({{"Hello" | upper}} {{"Hello" | lower}} {{title "hello wide world"}})T", "HELLO hello Hello Wide World"},
      {R"T({{"  x  " | trim}}|{{trimAll "-" "--x--"}}|{{"a.md" | trimSuffix ".md"}}|{{"/a" | trimPrefix "/"}})T",
       "x|x|a|a"},
      {R"T({{contains "ell" "hello"}} {{hasPrefix "he" "hello"}} {{hasSuffix "x" "hello"}})T", "true true false"},
      {R"T({{replace "a" "b" "banana"}} {{repeat 3 "ab"}} {{substr 1 3 "hello"}} {{trunc 2 "hello"}} {{trunc -2 "hello"}})T",
       "bbnbnb ababab el he lo"},
      {R"T({{quote "a\"b" 1}} {{squote "x"}} {{cat "a" 2 "c"}} {{abbrev 5 "hello world"}})T",
       R"T("a\"b" "1" 'x' a 2 c he...)T"},
      {R"T({{join "," (splitList "/" "a/b/c")}}|{{indent 2 "a\nb"}}|{{nospace " a b "}})T", "a,b,c|  a\n  b|ab"},
      // Lists and dictionaries.
      {R"T({{$l := list 3 1 2}}{{first $l}}{{last $l}}{{len (rest $l)}}{{len (initial $l)}})T", "3222"},
      {R"T({{join "" (append (list "a") "b")}} {{join "" (prepend (list "a") "b")}} {{join "" (reverse (list "a" "b"))}})T",
       "ab ba ba"},
      {R"T({{join "" (uniq (list "a" "a" "b"))}} {{has 2 (list 1 2)}} {{join "" (without (list "a" "b" "c") "b")}})T",
       "ab true ac"},
      {R"T({{join "," (sortAlpha (list "b" "C" "a"))}} {{len (compact (list "" "a" 0 1))}} {{len (until 4)}})T",
       "C,a,b 2 4"},
      {R"T({{$d := dict "a" 1 "b" 2}}{{get $d "a"}} {{hasKey $d "c"}} {{join "," (keys $d)}} {{len (omit $d "a")}})T",
       "1 false a,b 1"},
      {R"T({{$d := set (dict) "k" "v"}}{{get $d "k"}}{{get (unset $d "k") "k"}} {{len (pick (dict "a" 1 "b" 2) "b")}})T",
       "v 1"},
      // Arithmetic stays integral for integers.
      {R"T({{add 1 2 3}} {{sub 5 2}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 3}} {{add1 1}} {{div 1 0}})T", "6 3 24 3 1 2 0"},
      {R"T({{max 1 5 3}} {{min 4 2 8}} {{floor 1.7}} {{ceil 1.2}} {{round 1.25 1}})T", "5 2 1 2 1.3"},
      // Defaults and conversions.
      {R"T({{default "d" ""}} {{default "d" "v"}} {{empty 0}} {{coalesce "" 0 "x"}} {{ternary "y" "n" true}})T",
       "d v true x y"},
      {R"T({{atoi "42"}} {{int "7"}} {{float64 "1.5"}} {{kindOf 1}} {{kindIs "string" "x"}})T", "42 7 1.5 int true"},
      // Encodings, hashes, regular expressions, paths.
      {R"T({{b64enc "hi"}} {{b64dec "aGk="}} {{toJson (dict "a" (list 1 "<"))}} {{(fromJson "{\"x\":[1,2]}").x}})T",
       R"T(aGk= hi {"a":[1,"<"]} [1 2])T"},
      {R"T({{sha256sum "abc"}})T", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {R"T({{regexMatch "^a.c$" "abc"}} {{regexFind "[0-9]+" "ab12cd34"}} {{join "," (regexFindAll "[0-9]" "a1b2c3" 2)}})T",
       "true 12 1,2"},
      {R"T({{regexReplaceAll "a(.)" "banana" "<$1>"}} {{join "|" (regexSplit "," "a,b,c" -1)}})T", "b<n><n>a a|b|c"},
      {R"T({{base "/a/b.txt"}} {{dir "/a/b.txt"}} {{ext "b.tar.gz"}} {{clean "/a/../b/"}} {{isAbs "x"}})T",
       "b.txt /a .gz /b false"},
      {R"T({{len uuidv4}} {{len (randAlphaNum 12)}} {{gt (now).Unix 1700000000}})T", "36 12 true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(GenericFuncsTest, Errors) {
  EXPECT_EQ(Render(R"T({{regexMatch "(" "x"}})T").substr(0, 5), "exec:");
  EXPECT_EQ(Render(R"T({{repeat 99999999 "abc"}})T").substr(0, 5), "exec:");
  EXPECT_EQ(Render(R"T({{upper}})T").substr(0, 5), "exec:");
  // A UUID has the version and variant bits of version 4.
  const std::string u = Render("{{uuidv4}}");
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace orvak::tmpl
