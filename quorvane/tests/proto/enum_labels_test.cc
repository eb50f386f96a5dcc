/*
 * Pins the label tables that map a full enum name and a number to the enum's outer name and the
 * label text. A few hand-picked lookups come first, then a full listing that is rebuilt from the
 * tables and compared as text, then structural rules such as unique names and rising values. The
 * remaining tests check that enum_label, enum_labels and the per-enum shortcuts give the same
 * answers, and that the seed glyph functions in hv agree with them. A change to a label therefore
 * has to be made in the listing here as well.
 */
#include "quorvane/proto/enum_labels.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"

#include <climits>
#include <iterator>
#include <set>
#include <string>

#include "quorvane/hv/seed.h"

namespace quorvane::proto {
namespace proto_enum_labels_test {

using Pair = std::pair<std::string_view, std::string_view>;

// Expands each \u{X} escape into the UTF-8 of code point X; other bytes pass unchanged.
std::string expand_escapes(std::string_view s) {
  // Callers must close each escape and put hex digits between the braces, as stoul throws when it
  // finds no digit to read.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == "\\u{") {
      const size_t close = s.find('}', i);
      out += utf8({char32_t(std::stoul(std::string(s.substr(i + 3, close - i - 3)), nullptr, 16))});
      i = close + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Many of the nullopt rows lie just outside the labelled values or in a gap between them: Prewired
// has labels for 1 to 11 and for 16 and 17, so 0, 12, 15 and 18 have none.
TEST(EnumLabels, SpotChecks) {
  struct Row {
    std::string_view name;
    int32_t value;
    std::optional<Pair> expect;
  };
  // Pair holds string views, so these strings must stay alive as long as rows does; a temporary
  // utf8(...) inside a row would leave a dangling view. The arrow is two code points, U+2B05 and
  // the variation selector U+FE0F.
  const std::string spark = utf8({0x2728}), left = utf8({0x2B05, 0xFE0F}), nil = utf8({0x2205}),
                    lambda = utf8({0x3BB});
  const Row rows[] = {
      {"quorvane.nlp.Language.E", 1, Pair{"Language", "en"}},
      {"quorvane.nlp.Language.E", 5, Pair{"Language", "ja"}},
      {"quorvane.nlp.Language.E", 0, std::nullopt},
      {"quorvane.nlp.Language.E", 6, std::nullopt},
      {"quorvane.api.v1.HyperBinaryProto.Hint", 0, Pair{"Hint", spark}},
      {"quorvane.api.v1.HyperBinaryProto.Hint", 10, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 6, Pair{"Prewired", left}},
      {"quorvane.api.v1.Prewired.E", 1, Pair{"Prewired", nil}},
      {"quorvane.api.v1.Prewired.E", 0, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 12, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 15, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 18, std::nullopt},
      {"quorvane.api.v1.DomainPrefix.E", 4, Pair{"DomainPrefix", lambda}},
      {"quorvane.api.v1.DomainPrefix.E", 6, std::nullopt},
      {"quorvane.nlp.Typo.E", 1, std::nullopt},
      {"quorvane.nlp.Typo.E", 2, Pair{"Typo", "Yes"}},
      {"quorvane.nlp.Abbreviation.E", 1, std::nullopt},
      {"quorvane.nlp.Abbreviation.E", 2, Pair{"Abbreviation", "Yes"}},
      {"quorvane.nlp.Foreign.E", 1, Pair{"Foreign", "Yes"}},
      {"quorvane.nlp.Foreign.E", 2, std::nullopt},
      {"quorvane.nlp.Reflexive.E", 1, Pair{"Reflexive", "Yes"}},
      {"quorvane.nlp.Possessive.E", 1, Pair{"Possessive", "Yes"}},
      {"quorvane.nlp.Person.E", 1, Pair{"Person", "Person0"}},
      {"quorvane.nlp.Person.E", 5, Pair{"Person", "Person4"}},
      {"quorvane.nlp.Polarity.E", 1, Pair{"Polarity", "PolarityNeg"}},
      {"quorvane.nlp.NumValue.E", 3, Pair{"NumValue", "3"}},
      {"quorvane.nlp.Case.E", 35, Pair{"Case", "Sbe3"}},
      {"quorvane.nlp.Case.E", 37, Pair{"Case", "Tem"}},
      {"quorvane.nlp.Case.E", 38, std::nullopt},
      {"quorvane.nlp.UniversalPartOfSpeech.E", 17, Pair{"UniversalPartOfSpeech", "X"}},
      {"quorvane.nlp.NamedEntityLabel.E", 10, Pair{"NamedEntityLabel", "WORK_OF_ART"}},
      {"quorvane.nlp.DependencyLabel.E", 247, Pair{"DependencyLabel", "ccomp.obl"}},
      {"quorvane.nlp.DependencyLabel.E", 245, Pair{"DependencyLabel", "iboj:agent"}},
      {"quorvane.nlp.DependencyLabel.E", 38, std::nullopt},
      {"quorvane.nlp.DependencyLabel.E", 99, std::nullopt},
      {"quorvane.nlp.DependencyLabel.E", 118, std::nullopt},
      {"quorvane.nlp.PartOfSpeechTag.E", 5, Pair{"PartOfSpeechTag", "``"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 6, Pair{"PartOfSpeechTag", "\"\""}},
      {"quorvane.nlp.PartOfSpeechTag.E", 7, Pair{"PartOfSpeechTag", "''"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 32, Pair{"PartOfSpeechTag", "PRP$"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 56, Pair{"PartOfSpeechTag", "_SP"}},
      {"quorvane.memory.Color", 2, Pair{"Color", "purple"}},
      {"quorvane.memory.Number", 4, Pair{"Number", "four"}},
      {"quorvane.nlp.Number.E", 11, Pair{"Number", "Coll"}},
      // Names match byte for byte only.
      {"quorvane.memory.Color.E", 2, std::nullopt},
      {".quorvane.nlp.Case.E", 1, std::nullopt},
      {"Quorvane.nlp.Case.E", 1, std::nullopt},
      {"quorvane.nlp.Case.E ", 1, std::nullopt},
      {"quorvane.nlp.Case", 1, std::nullopt},
      {"quorvane.api.v1.Model", 1, std::nullopt},
      {"quorvane.api.v1.RngHint", 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  // Comparing optionals covers both outcomes at once: nullopt equals only nullopt, and a found
  // pair must match in outer name and label.
  for (const auto& r : rows) EXPECT_EQ(enum_label(r.name, r.value), r.expect) << r.name << " " << r.value;
  // Spelled out in bytes, this checks the arrow without the utf8 helper: U+2B05 is E2 AC 85 and
  // U+FE0F is EF B8 8F.
  EXPECT_EQ(enum_label("quorvane.api.v1.Prewired.E", 6)->second, "\xE2\xAC\x85\xEF\xB8\x8F");
}

// Every labelled value of every enum, written by code point from the schema's annotations:
// "value=label" pairs in declaration order, separated by one blank.
TEST(EnumLabels, EveryLabelOfEveryEnum) {
  // The labels text is compared as a whole and never split, so labels made of quotes or other
  // punctuation need no special marking.
  struct Row {
    std::string_view full_name, outer_name, labels;
  };
  // A list that spans several literals ends each piece but the last with a blank, because adjacent
  // literals are joined with nothing between them. Numbers missing from a list are unlabelled,
  // such as 1 in Typo or 38 to 99 in DependencyLabel.
  const Row rows[] = {
      {"quorvane.api.v1.HyperBinaryProto.Hint", "Hint",
       R"(0=\u{2728} 1=\u{1F361} 2=\u{1F4AB} 3=\u{1FAE7} 4=\u{1F4FF} 5=\u{1F419} 6=\u{1FAA2} 7=\u{1F381} )"
       R"(8=\u{1F300} 9=\u{1F3AF})"},
      {"quorvane.api.v1.Prewired.E", "Prewired",
       R"(1=\u{2205} 2=\u{274E} 3=\u{2705} 4=\u{1F680} 5=\u{1F3C1} 6=\u{2B05}\u{FE0F} 7=\u{27A1}\u{FE0F} )"
       R"(8=\u{2B06}\u{FE0F} 9=\u{2B07}\u{FE0F} 10=\u{23FA}\u{FE0F} 11=\u{1328D} 16=\u{1FAE7} 17=\u{1F4FF})"},
      {"quorvane.api.v1.DomainPrefix.E", "DomainPrefix",
       R"(1=\u{2699}\u{FE0F} 2=\u{1F3AD} 3=\u{1F4AC} 4=\u{3BB} 5=\u{1F3AC})"},
      {"quorvane.memory.Color", "Color",
       R"(1=red 2=purple 3=green 4=blue)"},
      {"quorvane.memory.Shape", "Shape",
       R"(1=oval 2=diamond 3=squiggle 4=triangle)"},
      {"quorvane.memory.Shading", "Shading",
       R"(1=solid 2=striped 3=outlined 4=dotted)"},
      {"quorvane.memory.Number", "Number",
       R"(1=one 2=two 3=three 4=four)"},
      {"quorvane.nlp.Abbreviation.E", "Abbreviation",
       R"(2=Yes)"},
      {"quorvane.nlp.AdpType.E", "AdpType",
       R"(1=Prep 2=Post 3=Circ 4=Voc)"},
      {"quorvane.nlp.Animacy.E", "Animacy",
       R"(1=Anim 2=Inan 3=Hum 4=Nhum)"},
      {"quorvane.nlp.Aspect.E", "Aspect",
       R"(1=Imp 2=Perf 3=Prosp 4=Prog 5=Hab 6=Iter)"},
      {"quorvane.nlp.Clusivity.E", "Clusivity",
       R"(1=Inclusive 2=Exclusive)"},
      {"quorvane.nlp.ConjType.E", "ConjType",
       R"(1=Comp 2=Oper)"},
      {"quorvane.nlp.Definite.E", "Definite",
       R"(1=Ind 2=Spec 3=Def 4=Cons 5=Com)"},
      {"quorvane.nlp.Degree.E", "Degree",
       R"(1=Pos 2=Equ 3=Cmp 4=Sup 5=Abs 6=Dim 7=Aug)"},
      {"quorvane.nlp.Evident.E", "Evident",
       R"(1=Fh 2=Nfh)"},
      {"quorvane.nlp.Foreign.E", "Foreign",
       R"(1=Yes)"},
      {"quorvane.nlp.Gender.E", "Gender",
       R"(1=Masc 2=Fem 3=Neut 4=Com)"},
      {"quorvane.nlp.Language.E", "Language",
       R"(1=en 2=zh 3=fr 4=es 5=ja)"},
      {"quorvane.nlp.Mood.E", "Mood",
       R"(1=Ind 2=Imp 3=Cnd 4=Pot 5=Sub 6=Jus 7=Prp 8=Qot 9=Opt 10=Des 11=Nec 12=Int 13=Irr 14=Adm)"},
      {"quorvane.nlp.NamedEntityLabel.E", "NamedEntityLabel",
       R"(1=PERSON 2=NORP 3=FACILITY 4=FAC 5=ORG 6=GPE 7=LOC 8=PRODUCT 9=EVENT 10=WORK_OF_ART 11=LAW )"
       R"(12=LANGUAGE 13=DATE 14=TIME 15=PERCENT 16=MONEY 17=QUANTITY 18=ORDINAL 19=CARDINAL)"},
      {"quorvane.nlp.NounType.E", "NounType",
       R"(1=Clf)"},
      {"quorvane.nlp.NumForm.E", "NumForm",
       R"(1=Word 2=Digit 3=Combi 4=Roman)"},
      {"quorvane.nlp.NumType.E", "NumType",
       R"(1=Card 2=Ord 3=Mult 4=Frac 5=Sets 6=Dist 7=Range)"},
      {"quorvane.nlp.NumValue.E", "NumValue",
       R"(1=1 2=2 3=3)"},
      {"quorvane.nlp.Number.E", "Number",
       R"(1=Sing 2=Plur 3=Dual 4=Tri 5=Pauc 6=Grpa 7=Grpl 8=Inv 9=Count 10=Ptan 11=Coll)"},
      {"quorvane.nlp.PartType.E", "PartType",
       R"(1=Mod 2=Emp 3=Inf 4=Int 5=Neg 6=Res 7=Vbp)"},
      {"quorvane.nlp.Person.E", "Person",
       R"(1=Person0 2=Person1 3=Person2 4=Person3 5=Person4)"},
      {"quorvane.nlp.Polarity.E", "Polarity",
       R"(1=PolarityNeg 2=PolarityPos)"},
      {"quorvane.nlp.Polite.E", "Polite",
       R"(1=Infm 2=Form 3=Elev 4=Humb)"},
      {"quorvane.nlp.Possessive.E", "Possessive",
       R"(1=Yes)"},
      {"quorvane.nlp.PronType.E", "PronType",
       R"(1=Prs 2=Rcp 3=Art 4=Int 5=Rel 6=Exc 7=Dem 8=Emp 9=Tot 10=Neg 11=Ind)"},
      {"quorvane.nlp.PunctSide.E", "PunctSide",
       R"(1=Ini 2=Fin)"},
      {"quorvane.nlp.PunctType.E", "PunctType",
       R"(1=Peri 2=Qest 3=Excl 4=Quot 5=Brck 6=Dash 7=Comm 8=Colo 9=Semi)"},
      {"quorvane.nlp.Reflexive.E", "Reflexive",
       R"(1=Yes)"},
      {"quorvane.nlp.Tense.E", "Tense",
       R"(1=Past 2=Pres 3=Fut 4=Imp 5=Pqp)"},
      {"quorvane.nlp.Typo.E", "Typo",
       R"(2=Yes)"},
      {"quorvane.nlp.UniversalPartOfSpeech.E", "UniversalPartOfSpeech",
       R"(1=NOUN 2=PROPN 3=VERB 4=ADJ 5=ADV 6=INTJ 7=DET 8=NUM 9=PRON 10=ADP 11=CCONJ 12=SCONJ 13=AUX )"
       R"(14=PART 15=PUNCT 16=SYM 17=X)"},
      {"quorvane.nlp.VerbForm.E", "VerbForm",
       R"(1=Fin 2=Inf 3=Sup 4=Part 5=Conv 6=Gdv 7=Ger 8=Vnoun)"},
      {"quorvane.nlp.Voice.E", "Voice",
       R"(1=Act 2=Mid 3=Rcp 4=Pass 5=Antip 6=Lfoc 7=Bfoc 8=Dir 9=Inv 10=Cau)"},
      {"quorvane.nlp.Case.E", "Case",
       R"(1=Nom 2=Acc 3=Abs 4=Erg 5=Dat 6=Gen 7=Voc 8=Ins 9=Par 10=Dis 11=Ess 12=Tra 13=Com 14=Abe 15=Cau )"
       R"(16=Ben 17=Cns 18=Cmp 19=Equ 20=Loc 21=Lat 22=Ter 23=Ine 24=Ill 25=Ela 26=Add 27=Ade 28=All )"
       R"(29=Abl 30=Sup 31=Spl 32=Del 33=Sub 34=Sbl 35=Sbe3 36=Per 37=Tem)"},
      {"quorvane.nlp.DependencyLabel.E", "DependencyLabel",
       R"(1=nsubj 2=obj 3=iobj 4=csubj 5=ccomp 6=xcomp 7=obl 8=vocative 9=expl 10=dislocated 11=advcl )"
       R"(12=advmod 13=discourse 14=aux 15=cop 16=mark 17=nmod 18=appos 19=nummod 20=acl 21=amod 22=det )"
       R"(23=clf 24=case 25=conj 26=cc 27=fixed 28=flat 29=compound 30=list 31=parataxis 32=orphan )"
       R"(33=goeswith 34=reparandum 35=punct 36=root 37=dep 100=\u{1F500}acomp 101=\u{1F500}agent )"
       R"(102=\u{1F500}attr 103=\u{1F500}csubjpass 104=\u{1F500}intj 105=\u{1F500}meta 106=\u{1F500}neg )"
       R"(107=\u{1F500}npmod 108=\u{1F500}oprd 109=\u{1F500}dobj 110=\u{1F500}pcomp 111=\u{1F500}pobj )"
       R"(112=\u{1F500}poss 113=\u{1F500}preconj 114=\u{1F500}predet 115=\u{1F500}prep 116=\u{1F500}prt )"
       R"(117=\u{1F500}quantmod 200=acl:relcl 201=advcl:relcl 202=advmod:emph 203=advmod:lmod 204=aux:pass )"
       R"(205=cc:preconj 206=compound:dir 207=compound:lvc 208=compound:prt 209=compound:redup )"
       R"(210=compound:svc 211=csubj:outer 212=csubj:pass 213=det:predet 214=det:numgov 215=det:nummod )"
       R"(216=det:poss 217=expl:impers 218=expl:pass 219=expl:pv 220=flat:foreign 221=flat:name )"
       R"(222=nmod:poss 223=nmod:tmod 224=nmod:unmarked 225=nsubj:outer 226=nsubj:pass 227=nummod:gov )"
       R"(228=obl:agent 229=obl:arg 230=obl:lmod 231=obl:unmarked 232=obl:patient 233=dislocated:vo )"
       R"(234=advmod:df 235=discourse:sp 236=mark:adv 237=mark:rel 238=case:loc 239=compound:ext )"
       R"(240=compound:vo 241=compound:vv 242=nsubj:caus 243=obj:agent 244=obj:lvc 245=iboj:agent )"
       R"(246=ccomp:obj 247=ccomp.obl 248=ccomp:pred 249=xcomp:obj 250=xcomp:pred 251=obl:mod )"
       R"(252=expl:comp 253=expl:subj 254=advcl:cleft 255=aux:caus 256=aux:tense 257=dep:comp)"},
      {"quorvane.nlp.PartOfSpeechTag.E", "PartOfSpeechTag",
       R"(1=. 2=, 3=-LRB- 4=-RRB- 5=`` 6="" 7='' 8=: 9=$ 10=# 11=AFX 12=CC 13=CD 14=DT 15=EX 16=FW 17=HYPH )"
       R"(18=IN 19=JJ 20=JJR 21=JJS 22=LS 23=MD 24=NIL 25=NN 26=NNP 27=NNPS 28=NNS 29=PDT 30=POS 31=PRP )"
       R"(32=PRP$ 33=RB 34=RBR 35=RBS 36=RP 37=TO 38=UH 39=VB 40=VBD 41=VBG 42=VBN 43=VBP 44=VBZ 45=WDT )"
       R"(46=WP 47=WP$ 48=WRB 49=SP 50=ADD 51=NFP 52=GW 53=XX 54=BES 55=HVS 56=_SP)"},
  };
  // The loop runs over the rows, so a table without a row would go unnoticed but for this count.
  ASSERT_EQ(std::size(rows), all_enum_label_tables().size());
  for (const auto& r : rows) {
    const EnumLabelTable* t = find_enum_label_table(r.full_name);
    ASSERT_TRUE(t) << r.full_name;
    EXPECT_EQ(t->outer_name, r.outer_name);
    std::string listed;
    const auto entries = enum_labels(r.full_name);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      // The blank goes before each entry but the first, so no trailing blank spoils the
      // comparison: Evident becomes 1=Fh 2=Nfh.
      if (!listed.empty()) listed += ' ';
      listed += std::to_string(e.value) + '=' + std::string(e.label);
      // Looking up the single value must give the same label as the list, along with the outer
      // name.
      EXPECT_EQ(enum_label(r.full_name, int32_t(e.value)), (Pair{r.outer_name, e.label}));
    }
    // Comparing the joined text checks values, labels, order and completeness in one step; an
    // extra entry in the table fails as surely as a missing one.
    EXPECT_EQ(listed, expand_escapes(r.labels)) << r.full_name;
  }
}

// 1000 lies above the highest label, 257. The negative values and both int limits check that a
// number outside a table ends in no label instead of a wrong entry.
TEST(EnumLabels, NegativeAndHugeValuesHaveNoLabel) {
  for (const auto& t : all_enum_label_tables()) {
    for (int32_t v : {-1, -2, INT_MIN, INT_MAX, 1000}) EXPECT_FALSE(enum_label(t.full_name, v)) << t.full_name;
  }
}

// The 43 tables are 36 under quorvane.nlp, 3 under quorvane.api.v1 and 4 under quorvane.memory.
// Adding an enum means updating these counts and the listing above.
TEST(EnumLabels, TableShape) {
  const auto tables = all_enum_label_tables();
  ASSERT_EQ(tables.size(), 43u);
  std::set<std::string_view> names;
  size_t nlp = 0;
  for (const auto& t : tables) {
    // insert reports false for a name already seen. The address check that follows relies on
    // unique names, since a lookup returns one table per name.
    EXPECT_TRUE(names.insert(t.full_name).second) << t.full_name;
    // Comparing addresses shows that the lookup returns the element in the table list itself
    // rather than a copy.
    EXPECT_EQ(find_enum_label_table(t.full_name), &t);
    if (t.full_name.starts_with("quorvane.nlp.")) ++nlp;
    // Outer name: the wrapper of a nested `E`, else the last name component.
    std::string_view rest = t.full_name;
    // quorvane.nlp.Case.E loses .E and leaves Case after the last dot; quorvane.memory.Color has
    // no wrapper and gives Color directly.
    if (rest.ends_with(".E")) rest.remove_suffix(2);
    EXPECT_EQ(t.outer_name, rest.substr(rest.rfind('.') + 1)) << t.full_name;
    ASSERT_FALSE(t.entries.empty()) << t.full_name;
    // Strictly rising values rule out duplicates but allow gaps, such as the step from 37 to 100
    // in DependencyLabel.
    for (size_t i = 1; i < t.entries.size(); ++i) EXPECT_LT(t.entries[i - 1].value, t.entries[i].value);
    for (const auto& e : t.entries) {
      EXPECT_FALSE(e.label.empty());
      // Hint is the one enum here whose value 0 carries a label; elsewhere 0 must stay unlabelled.
      if (t.full_name != kHintEnum) {
        EXPECT_NE(e.value, 0) << t.full_name;
      }
    }
  }
  EXPECT_EQ(nlp, 36u);
  EXPECT_FALSE(find_enum_label_table("quorvane.nlp.Case"));
}

TEST(EnumLabels, LabelAndLabelsAgree) {
  for (const auto& t : all_enum_label_tables()) {
    auto list = enum_labels(t.full_name);
    ASSERT_TRUE(list);
    // Equal data pointers show that enum_labels hands out a view of the table's own entries and
    // copies nothing.
    EXPECT_EQ(list->data(), t.entries.data());
    std::set<int64_t> listed;
    for (const auto& e : *list) {
      listed.insert(e.value);
      EXPECT_EQ(enum_label(t.full_name, int32_t(e.value)), (Pair{t.outer_name, e.label}));
    }
    // The range reaches past the highest label, 257, so it covers the gaps as well as both ends.
    // In DependencyLabel 37 and 100 must be found, 38 to 99 must not.
    for (int32_t v = -3; v <= 300; ++v) EXPECT_EQ(enum_label(t.full_name, v).has_value(), listed.count(v) == 1);
  }
}

TEST(EnumLabels, Lists) {
  EXPECT_FALSE(enum_labels("quorvane.nlp.Case"));
  EXPECT_FALSE(enum_labels("nothing"));
  struct Row {
    std::string_view name;
    size_t count;
  };
  // The counts are numbers of labels, not the highest value: DependencyLabel has 37 + 18 + 58 =
  // 113 labels although it ends at 257.
  const Row rows[] = {
      {"quorvane.api.v1.HyperBinaryProto.Hint", 10}, {"quorvane.api.v1.Prewired.E", 13},
      {"quorvane.api.v1.DomainPrefix.E", 5},         {"quorvane.nlp.Case.E", 37},
      {"quorvane.nlp.DependencyLabel.E", 113},       {"quorvane.nlp.PartOfSpeechTag.E", 56},
      {"quorvane.nlp.Mood.E", 14},                   {"quorvane.nlp.NamedEntityLabel.E", 19},
      {"quorvane.nlp.UniversalPartOfSpeech.E", 17},  {"quorvane.nlp.Typo.E", 1},
      {"quorvane.memory.Shading", 4},
  };
  for (const auto& r : rows) EXPECT_EQ(enum_labels(r.name)->size(), r.count) << r.name;

  const auto dep = *enum_labels("quorvane.nlp.DependencyLabel.E");
  // Positions and values part company after the first block: index 36 holds value 37, index 37
  // holds 100, and index 55 holds 200. Checking both edges of each block catches an entry that was
  // added or lost in between.
  EXPECT_EQ(dep[0].value, 1);
  EXPECT_EQ(dep[0].label, "nsubj");
  EXPECT_EQ(dep[36].value, 37);
  EXPECT_EQ(dep[36].label, "dep");
  EXPECT_EQ(dep[37].value, 100);
  EXPECT_EQ(dep[37].label, utf8({0x1F500}) + "acomp");
  EXPECT_EQ(dep[54].value, 117);
  EXPECT_EQ(dep[54].label, utf8({0x1F500}) + "quantmod");
  EXPECT_EQ(dep[55].value, 200);
  EXPECT_EQ(dep[55].label, "acl:relcl");
  EXPECT_EQ(dep.back().value, 257);
  EXPECT_EQ(dep.back().label, "dep:comp");

  // Hint starts at 0 and has no gaps, so here the index equals the value, unlike in
  // DependencyLabel.
  const auto hint = *enum_labels("quorvane.api.v1.HyperBinaryProto.Hint");
  const char32_t hint_glyphs[] = {0x2728, 0x1F361, 0x1F4AB, 0x1FAE7, 0x1F4FF, 0x1F419, 0x1FAA2, 0x1F381, 0x1F300, 0x1F3AF};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(hint[i].value, int64_t(i));
    EXPECT_EQ(hint[i].label, utf8({hint_glyphs[i]}));
  }
  // Hint 3 and 4 share their glyphs with the Set and Sequence markers.
  EXPECT_EQ(hint_label(3), prewired_label(16));
  EXPECT_EQ(hint_label(4), prewired_label(17));
}

TEST(EnumLabels, SeedGlyphsComeFromThisTable) {
  // The range starts below 0 and ends above 17, the highest label in these three enums, so numbers
  // without a label are compared as well as those with one.
  for (int32_t v = -1; v <= 20; ++v) {
    auto p = enum_label(kPrewiredEnum, v);
    // enum_label gives a pair while the shortcuts give the label alone, so the second half is
    // lifted out and a missing pair turns into nullopt.
    EXPECT_EQ(hv::prewired_glyph(static_cast<hv::Prewired>(v)), p ? std::optional(p->second) : std::nullopt);
    EXPECT_EQ(prewired_label(v), p ? std::optional(p->second) : std::nullopt);
    auto d = enum_label(kDomainPrefixEnum, v);
    EXPECT_EQ(hv::domain_prefix_glyph(static_cast<hv::DomainPrefix>(v)), d ? std::optional(d->second) : std::nullopt);
    EXPECT_EQ(domain_prefix_label(v), d ? std::optional(d->second) : std::nullopt);
    auto h = enum_label(kHintEnum, v);
    EXPECT_EQ(hint_label(v), h ? std::optional(h->second) : std::nullopt);
  }
}

}  // namespace proto_enum_labels_test
}  // namespace quorvane::proto
