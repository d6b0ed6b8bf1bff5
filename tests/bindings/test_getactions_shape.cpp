// The class shape: ownership, lists, enumerations, presence checks, the choice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "bindings/getactions/getactions.h"

using namespace tns;

TEST(GetActionsShape, OwnershipAndDeepCopies) {
  c_pushOperationType op;
  op.get_scheduling().set_scheduling(c_datetime("2026-01-01T00:00:00"));
  c_pushOperationType copy(op);
  copy.get_scheduling().setnil_scheduling();
  EXPECT_FALSE(op.get_scheduling().isnil_scheduling());  // deep: the copy has its own wrapper

  c_pushOperationType::c_scheduling* old = op.assign_scheduling(nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(op.isset_scheduling());
  EXPECT_EQ(old->get_scheduling().get_text(), "2026-01-01T00:00:00");
  delete old;

  c_torvelXmlBlobType* blob = new c_torvelXmlBlobType;
  EXPECT_EQ(op.assign_torvel_xml_blob(blob), blob);
  EXPECT_EQ(&op.get_torvel_xml_blob(), blob);
  // A released required member: check reports it and writing refuses it.
  delete op.assign_torvel_xml_blob(nullptr);
  op.set_id(L"x"), op.set_torvel_mask(c_big_int(1)), op.set_op_type(c_big_int(1));
  EXPECT_FALSE(op.is_occurs_ok(nullptr));
  EXPECT_EQ(lmx::global_check_exception::get_path(), "/tns:torvel_xml_blob");
  std::string text;
  EXPECT_EQ(c_pushOperation().marshal(&text, nullptr), lmx::elmx_ok);
  c_pushOperation released;
  delete released.assign_torvel_xml_blob(nullptr);
  text = "kept";
  EXPECT_EQ(released.marshal(&text, nullptr), lmx::elmx_element_missing);
  EXPECT_EQ(text, "kept");

  c_pushOperation e1;
  e1.set_id(L"a");
  c_pushOperation e2 = e1;
  e2.set_id(L"b");
  e1.swap(e2);
  EXPECT_EQ(e1.get_id(), L"b");
  std::unique_ptr<c_pushOperation> cloned(e1.clone());
  EXPECT_EQ(cloned->get_id(), L"b");
  e1.reset();
  EXPECT_TRUE(e1.get_id().empty());
}

TEST(GetActionsShape, ListsGrowAndCheckIndexes) {
  c_actions actions;
  EXPECT_THROW(static_cast<const c_actions&>(actions).get_inner_actions(0), std::out_of_range);
  actions.get_inner_actions(5);
  EXPECT_EQ(actions.size_inner_actions(), 6u);
  actions.get_inner_actions(2).get_action().set_actionId(L"two");
  actions.insert_inner_actions(0);
  EXPECT_EQ(actions.get_inner_actions(3).get_action().get_actionId(), L"two");
  actions.insert_inner_actions(100);
  EXPECT_EQ(actions.size_inner_actions(), 8u);
  actions.delete_inner_actions(0);
  EXPECT_EQ(actions.get_inner_actions(2).get_action().get_actionId(), L"two");
  c_actions::c_inner_actions* taken = actions.assign_inner_actions(2, nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->get_action().get_actionId(), L"two");
  delete taken;
  c_actions::c_inner_actions* fresh = new c_actions::c_inner_actions;
  EXPECT_EQ(actions.assign_inner_actions(50, fresh), fresh);
  EXPECT_EQ(&actions.back_inner_actions(), fresh);
  actions.clear_inner_actions();
  EXPECT_EQ(actions.size_inner_actions(), 0u);

  c_torvelXmlBlobType blob;
  blob.get_any(1);
  EXPECT_EQ(blob.size_any(), 2u);
  blob.insert_any(0, "<first/>");
  std::string ns = "untouched", xml;
  blob.get_any(0, nullptr, nullptr, &xml);
  EXPECT_EQ(xml, "<first/>");
  EXPECT_THROW(static_cast<const c_torvelXmlBlobType&>(blob).get_any(3), std::out_of_range);
}

TEST(GetActionsShape, Enumerations) {
  c_torvelXmlBlobType blob;
  blob.set_mergeAction(L"START_OVER");
  EXPECT_EQ(blob.getenum_mergeAction(), e_START_OVER);
  blob.set_mergeAction(L"start_over");
  EXPECT_EQ(blob.getenum_mergeAction(), e_none);
  EXPECT_FALSE(blob.setenum_mergeAction(static_cast<elmx_enums>(6)));
  EXPECT_EQ(blob.get_mergeAction(), L"start_over");
  EXPECT_TRUE(blob.setenum_mergeAction(e_DUPLICATE));
  EXPECT_EQ(blob.get_mergeAction(), L"DUPLICATE");
}

TEST(GetActionsShape, PresenceChecksReportPaths) {
  struct Case {
    const char* name;
    std::function<bool()> check;
    const char* path;
  } cases[] = {
      {"default operation", [] { return c_pushOperation().check(nullptr, "tns:pushOperation"); },
       "/tns:pushOperation/tns:id"},
      {"default request", [] { return c_getActionsRequest().check(nullptr, "tns:getActionsRequest"); },
       "/tns:getActionsRequest/tns:EPGUID"},
      {"response with an empty action",
       [] {
         c_getActionsResponse r;
         r.set_lastPushTimestampFromServer(1);
         r.get_actions().append_inner_actions();
         return r.check(nullptr, "tns:getActionsResponse");
       },
       "/tns:getActionsResponse/tns:actions/tns:actions/tns:action/tns:actionId"},
      {"blob of an operation",
       [] {
         c_action a;
         a.set_actionId(L"x");
         c_pushOperationType& op = a.get_actionData().get_pushOperation();
         op.set_id(L"x"), op.set_torvel_mask(c_big_int(1)), op.set_op_type(c_big_int(1));
         op.get_torvel_xml_blob().set_mergeAction(L"MERGE");
         return a.check(nullptr, "tns:action");
       },
       "/tns:action/tns:actionData/tns:pushOperation/tns:torvel_xml_blob/tns:progressReportInterval"},
      {"choice not set", [] { return c_tns().check(nullptr, "tns"); }, "/tns/<choice not set>"},
      {"choice of a request",
       [] {
         c_tns t;
         t.select_getActionsRequest();
         return t.check(nullptr, "tns");
       },
       "/tns/tns:getActionsRequest/tns:EPGUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.check());
    EXPECT_EQ(lmx::global_check_exception::get_path(), c.path);
  }
  c_tellimoType empty;
  EXPECT_TRUE(empty.check(nullptr, "tns:tellimo"));
}

TEST(GetActionsShape, RootChoice) {
  c_tns t;
  EXPECT_EQ(t.getchosen(), c_tns::choice_none);
  t.get_pushOperation().set_id(L"kept");
  t.select_pushOperation();
  EXPECT_EQ(t.get_pushOperation().get_id(), L"kept");
  t.select_action();
  EXPECT_EQ(t.getchosen(), c_tns::choice_action);
  EXPECT_TRUE(t.get_action().get_actionId().empty());

  c_actionType* released = t.assign_action(nullptr);
  delete released;
  EXPECT_EQ(t.getchosen(), c_tns::choice_action);
  std::string viaChoice, viaElement;
  ASSERT_EQ(t.marshal(&viaChoice, nullptr), lmx::elmx_ok);  // a default action in the empty holder
  ASSERT_EQ(c_action().marshal(&viaElement, nullptr), lmx::elmx_ok);
  EXPECT_EQ(viaChoice, viaElement);

  c_tns copy(t);
  copy.get_action().set_actionId(L"copy");
  EXPECT_TRUE(t.get_action().get_actionId().empty());
  c_tns assigned;
  assigned = copy;
  EXPECT_EQ(assigned.get_action().get_actionId(), L"copy");
  assigned.reset();
  EXPECT_EQ(assigned.getchosen(), c_tns::choice_none);

  // Nothing chosen: 7, and a handler that answers 0 makes the write succeed empty.
  std::string text = "kept";
  EXPECT_EQ(c_tns().marshal(&text, nullptr), lmx::elmx_choice_not_set);
  EXPECT_EQ(text, "kept");
  std::ostringstream os;
  lmx::c_xml_writer w(os);
  w.set_error_hook([](lmx::c_xml_writer&, elmx_error) { return lmx::elmx_ok; });
  EXPECT_EQ(c_tns().marshal(w, "ignored"), lmx::elmx_ok);
  EXPECT_EQ(os.str(), "");
}

// The value given to assign_E may be part of the alternative that choosing E
// releases: an action's push operation, a response's action.
TEST(GetActionsShape, ChoiceAssignedFromAPartOfTheAlternativeItReplaces) {
  const std::wstring id = L"{00000000-0000-0000-0000-0000000000a1}";
  {
    c_tns t;
    t.get_action().get_actionData().get_pushOperation().set_id(id);
    const c_pushOperationType& inner = t.get_action().get_actionData().get_pushOperation();
    EXPECT_EQ(t.assign_pushOperation(inner).get_id(), id);
    EXPECT_EQ(t.getchosen(), c_tns::choice_pushOperation);
  }
  {
    c_tns t;
    t.get_getActionsResponse().get_actions().get_inner_actions(1).get_action().set_actionId(id);
    const c_actionType& inner = t.get_getActionsResponse().get_actions().get_inner_actions(1).get_action();
    EXPECT_EQ(t.assign_action(inner).get_actionId(), id);
    EXPECT_EQ(t.getchosen(), c_tns::choice_action);
  }
  {
    // The same alternative: its object is overwritten with a copy of itself.
    c_tns t;
    t.get_action().set_actionId(id);
    EXPECT_EQ(t.assign_action(t.get_action()).get_actionId(), id);
  }
}
