/*
 * A channel object that is only an object of the protocol service library:
 * made and destroyed through the bound object table, with no sink. It stands
 * in for the channel's own objects where only the library's side matters.
 */
#ifndef QV_TESTS_SUPPORT_LIBRARYCHANNELOBJECT_H
#define QV_TESTS_SUPPORT_LIBRARYCHANNELOBJECT_H

#include <string>

#include "html5mmr/common/html5mmrObj.h"
#include "html5mmr/common/serviceInterfaces.h"

class LibraryChannelObject : public HTML5MMRObj {
public:
   explicit LibraryChannelObject(const ChannelObjectParams &params)
      : HTML5MMRObj(params), name_(params.name), side_(params.isSideChannel)
   {
   }
   ~LibraryChannelObject() override
   {
      auto destroy = GetChannelObjectInterfaceTable()->DestroyChannelObject;
      if (handle_ != 0 && destroy != nullptr) {
         destroy(handle_);
      }
   }
   bool Create() override
   {
      auto create = GetChannelObjectInterfaceTable()->CreateChannelObject;
      return create != nullptr && create(name_.c_str(), nullptr, nullptr, side_ ? 5 : 1, &handle_);
   }
   bool HandleCmd(NQS_CONTEXT, HTML5MMRCMD *) override { return false; }
   NQS_HANDLE LibraryHandle() const { return handle_; }

private:
   std::string name_;
   bool side_;
   NQS_HANDLE handle_ = 0;
};

#endif
