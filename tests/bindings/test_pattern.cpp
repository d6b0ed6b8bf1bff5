// A small binding written on the shared pattern, for what the get-actions
// schema does not have: required attributes (25), a list with a bound (26 on
// append, the item beyond the bound refused by the content model), a lower
// bound, and a base64 attribute.
#include <gtest/gtest.h>

#include "bindings/lmx/binding_pattern.h"
#include "bindings_test_util.h"

namespace box {

using lmx::c_xml_reader;
using lmx::c_xml_writer;
using lmx::elmx_error;

// Defines a two-level binding, a box with an owner and one to three items, and tests it against
// documents and direct calls. Marshalling writes attributes and then children. Unmarshalling hands
// a helper the class's step methods: attributes one at a time, a check that the required ones
// came, then the body. The set flags link the first two steps, and k_max_items is the bound for
// both appending and reading.
const char k_uri[] = "urn:example:box";
const lmx::s_ns_map ns_map_writer_1[] = {{lmx::k_ns_id_schema, "tns", k_uri}, {0, nullptr, nullptr}};
const lmx::s_ns_map ns_map_reader[] = {{lmx::k_ns_id_schema, "tns", k_uri}, {0, nullptr, nullptr}};
enum { EV_item = 14, EV_owner, EV_id, EV_data };
// The third field is the length of the name and must be changed with it. A null name ends the
// table.
const lmx::s_event_map elements[] = {{lmx::k_ns_id_schema, "item", 4, EV_item}, {0, nullptr, 0, 0}};
// One table serves both classes, under no namespace because unprefixed attributes belong to none.
const lmx::s_event_map attributes[] = {{lmx::k_ns_id_none, "owner", 5, EV_owner},
                                       {lmx::k_ns_id_none, "id", 2, EV_id},
                                       {lmx::k_ns_id_none, "data", 4, EV_data},
                                       {0, nullptr, 0, 0}};
const lmx::c_pattern guid("([0-9a-f]){8}");
const lmx::c_validation_spec<std::wstring> spec_string(lmx::k_ws_preserve, nullptr, {});
// Takes the address of guid, so guid must stay defined above: objects in one source file are
// initialised from top to bottom.
const lmx::c_validation_spec<std::wstring> spec_id(lmx::k_ws_preserve, nullptr, lmx::pattern_text_check(&guid));
const lmx::c_validation_spec<lmx::c_binary> spec_base64(lmx::k_ws_collapse, nullptr, lmx::base64_text_check());
constexpr unsigned k_max_items = 3;

class c_item {
 public:
  c_item() = default;
  c_item(const c_item&) = default;
  c_item& operator=(const c_item&) = default;
  virtual c_item* clone() const { return new c_item(*this); }
  virtual ~c_item() = default;

  const std::wstring& get_id() const { return m_id; }
  // Stores the text without checking it against spec_id and returns elmx_ok whatever the input; a
  // bad id is refused when a document is read.
  elmx_error set_id(const std::wstring& v) {
    m_id = v, m_id_set = true;
    return lmx::elmx_ok;
  }
  const lmx::c_binary& get_data() const { return m_data; }
  elmx_error set_data(const lmx::c_binary& v) {
    m_data = v, m_data_set = true;
    return lmx::elmx_ok;
  }

  // The flags play no part in writing: id and data are handed to the writer even if they were not
  // set.
  elmx_error marshal(c_xml_writer& w, const char* name) const {
    return lmx::marshal_empty(w, name, ns_map_writer_1, false, [&] {
      lmx::write_attribute(w, "id", spec_id, m_id, true);
      lmx::write_attribute(w, "data", spec_base64, m_data, true);
    });
  }
  elmx_error unmarshal(c_xml_reader& r, const std::string&) {
    lmx::c_unmarshal_helper h(r);
    h.set_steps(LMX_UNMARSHAL_STEPS(nullptr));
    return h.unmarshal_empty_content("test_pattern.cpp", __LINE__);
  }
  // Handles one attribute. False means the name is not one of this element's; a bad value is
  // reported through pe.
  bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe) {
    switch (r.tokenise(attributes, false)) {
      case EV_id: return lmx::read_attribute(r, spec_id, m_id, m_id_set, pe);
      case EV_data: return lmx::read_attribute(r, spec_base64, m_data, m_data_set, pe);
      default: return false;
    }
  }
  // Looks at the flags, not the values, so an attribute that is present but empty is not taken for
  // a missing one.
  elmx_error unmarshal_attributes_check(c_xml_reader& r) {
    return lmx::check_required_attributes(r, "item", {m_id_set, m_data_set}, __LINE__);
  }
  // An item has no children, so there is nothing to read and the step succeeds without touching
  // the reader.
  bool unmarshal_body(c_xml_reader&, elmx_error*) { return true; }

 private:
  std::wstring m_id;
  bool m_id_set = false;
  lmx::c_binary m_data;
  bool m_data_set = false;
};

class c_box {
 public:
  c_box() = default;
  c_box(const c_box&) = default;
  virtual c_box* clone() const { return new c_box(*this); }
  virtual ~c_box() = default;

  elmx_error set_owner(const std::wstring& v) {
    m_owner = v, m_owner_set = true;
    return lmx::elmx_ok;
  }
  elmx_error append_item() { return lmx::append_bounded(m_items, k_max_items, new c_item); }
  // The list takes over p whether or not the append succeeds: a refused item is deleted, so the
  // caller must not use or delete p afterwards.
  elmx_error append_item(c_item* p) { return lmx::append_bounded(m_items, k_max_items, p); }
  c_item& get_item(unsigned i) { return m_items.get_growing(i); }
  unsigned size_item() const { return m_items.size(); }

  elmx_error marshal(c_xml_writer& w, const char* name) const {
    return lmx::marshal_complex(
        w, name, ns_map_writer_1, false, [&] { lmx::write_attribute(w, "owner", spec_string, m_owner, true); },
        [&]() -> elmx_error {
          for (unsigned i = 0; i < m_items.size(); ++i)
            if (elmx_error e = m_items.get_checked(i).marshal(w, "tns:item")) return e;
          return lmx::elmx_ok;
        });
  }
  elmx_error unmarshal(c_xml_reader& r, const std::string&) {
    lmx::c_unmarshal_helper h(r);
    h.set_steps(LMX_UNMARSHAL_STEPS(nullptr));
    return h.unmarshal_complex_content("test_pattern.cpp", __LINE__);
  }
  // Entry for a whole document: the root is handled first, then the two-argument overload reads
  // the content.
  elmx_error unmarshal(c_xml_reader& r) {
    return lmx::unmarshal_root(r, ns_map_reader, "test_pattern.cpp", "box", __LINE__,
                               [&](const std::string& name) { return unmarshal(r, name); });
  }
  bool unmarshal_attributes(c_xml_reader& r, elmx_error* pe) {
    // As the table is shared, an id or data attribute on the box also gets a valid event, and has
    // to be turned down here.
    if (r.tokenise(attributes, false) != EV_owner) return false;
    return lmx::read_attribute(r, spec_string, m_owner, m_owner_set, pe);
  }
  elmx_error unmarshal_attributes_check(c_xml_reader& r) {
    return lmx::check_required_attributes(r, "box", {m_owner_set}, __LINE__);
  }
  bool unmarshal_body(c_xml_reader& r, elmx_error* pe) {
    // The result is dropped; the call is made for its effect on the reader before the list is
    // read.
    r.tokenise(elements, true);
    // No item at all gives elmx_element_missing. A fourth gives elmx_unexpected_element, not the
    // elmx_too_many_items of append_item, and the first three stay in the list.
    return lmx::read_bounded_list(r, elements, EV_item, "tns:item", m_items, 1, k_max_items, __LINE__, pe);
  }

  // Supplies the string forms the tests use, such as the constructor from text and marshal into a
  // std::string.
  LMX_DOCUMENT_ENTRY_POINTS(c_box, "tns:box", marshal, unmarshal, const)

 private:
  std::wstring m_owner;
  bool m_owner_set = false;
  lmx::c_owned_list<c_item> m_items;
};

}  // namespace box

namespace {

// Uses prefix b where the binding writes tns, so reading must match by URI. Attribute strings are
// glued on as they are and need their leading blank.
std::string boxDoc(const std::string& attributes, int items, const std::string& itemAttributes = " id=\"0123abcd\" data=\"AAEC\"") {
  std::string doc = "<b:box xmlns:b=\"urn:example:box\"" + attributes + ">";
  for (int i = 0; i < items; ++i) doc += "<b:item" + itemAttributes + "/>";
  return doc + "</b:box>";
}

}  // namespace

TEST(BindingPattern, RequiredAttributesAndBounds) {
  struct Case {
    const char* name;
    std::string text;
    lmx::elmx_error expected;
    // Items left after the read, failed ones included. A missing owner gives 0, since attributes
    // are checked before the body; an item with a bad id still counts as 1.
    unsigned items;
  } cases[] = {
      {"valid", boxDoc(" owner=\"me\"", 3), lmx::elmx_ok, 3},
      {"owner missing", boxDoc("", 1), lmx::elmx_attribute_missing, 0},
      {"item id missing", boxDoc(" owner=\"me\"", 1, " data=\"AAEC\""), lmx::elmx_attribute_missing, 1},
      {"list over its bound", boxDoc(" owner=\"me\"", 4), lmx::elmx_unexpected_element, 3},
      {"list under its lower bound", boxDoc(" owner=\"me\"", 0), lmx::elmx_element_missing, 0},
      {"bad base64", boxDoc(" owner=\"me\"", 1, " id=\"0123abcd\" data=\"AAE\""), lmx::elmx_invalid_value, 1},
      {"bad id", boxDoc(" owner=\"me\"", 1, " id=\"0123abcg\" data=\"AAEC\""), lmx::elmx_pattern_mismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lmx::elmx_error e = lmx::elmx_ok;
    lmx::s_debug_error debug;
    box::c_box b(c.text, &e, &debug);
    EXPECT_EQ(e, c.expected) << debug.description << " " << debug.item_name;
    EXPECT_EQ(b.size_item(), c.items);
    if (c.expected == lmx::elmx_attribute_missing) {
      EXPECT_TRUE(debug.item_name == "box" || debug.item_name == "item");
    }
  }
}

TEST(BindingPattern, BoundedAppendAndUndeclaredDefaultNamespaceWriting) {
  box::c_box b;
  b.set_owner(L"me & you");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.append_item(), lmx::elmx_ok);
  EXPECT_EQ(b.append_item(), lmx::elmx_too_many_items);
  EXPECT_EQ(b.append_item(new box::c_item), lmx::elmx_too_many_items);  // deleted, never leaked
  EXPECT_EQ(b.size_item(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    b.get_item(i).set_id(L"0123abcd");
    b.get_item(i).set_data(lmx::c_binary({0, 1, 2, static_cast<unsigned char>(i)}));
  }
  std::string text;
  ASSERT_EQ(b.marshal(&text, nullptr), lmx::elmx_ok);
  std::string lint;
  EXPECT_EQ(hvda::test::xmllintNoout(text, &lint), 0) << lint << text;
  // The third item: bytes 0, 1, 2 encode as AAEC, and the lone byte 2 as Ag plus two padding
  // signs.
  EXPECT_NE(text.find("data=\"AAECAg==\""), std::string::npos) << text;
  box::c_box back;
  ASSERT_EQ(back.unmarshal(text, nullptr), lmx::elmx_ok);
  EXPECT_EQ(back.get_item(2).get_data(), lmx::c_binary({0, 1, 2, 2}));
}
