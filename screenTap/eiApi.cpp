/*
 * Loads libei's functions into the table of eiApi.h. The library stays
 * loaded for the life of the process: its objects may outlive any caller.
 */
#include "screenTap/eiApi.h"

#include <dlfcn.h>

#include <mutex>

#include "log/log.h"
#include "screenTap/symbolTable.h"

namespace {

// Resolves the listed libei functions from an open library into *api. It is all or nothing for the
// caller: one missing name gives false, and EiApi_Get then unloads the library. A function added
// to EiApi needs a row here too, or its pointer stays null.
bool
Fill(void *library, EiApi *api)
{
#define QV_EI_SYMBOL(symbol) SYMBOL_TABLE_ROW(api, symbol)
   const SymbolTableRow symbols[] = {
      QV_EI_SYMBOL(ei_new_sender), QV_EI_SYMBOL(ei_configure_name), QV_EI_SYMBOL(ei_setup_backend_fd),
      QV_EI_SYMBOL(ei_get_fd), QV_EI_SYMBOL(ei_dispatch), QV_EI_SYMBOL(ei_get_event), QV_EI_SYMBOL(ei_peek_event),
      QV_EI_SYMBOL(ei_unref), QV_EI_SYMBOL(ei_event_get_type), QV_EI_SYMBOL(ei_event_type_to_string),
      QV_EI_SYMBOL(ei_event_get_seat), QV_EI_SYMBOL(ei_event_get_device), QV_EI_SYMBOL(ei_event_unref),
      QV_EI_SYMBOL(ei_seat_ref), QV_EI_SYMBOL(ei_seat_unref), QV_EI_SYMBOL(ei_seat_get_name),
      QV_EI_SYMBOL(ei_seat_bind_capabilities), QV_EI_SYMBOL(ei_device_ref), QV_EI_SYMBOL(ei_device_unref),
      QV_EI_SYMBOL(ei_device_get_name), QV_EI_SYMBOL(ei_device_has_capability), QV_EI_SYMBOL(ei_device_get_region),
      QV_EI_SYMBOL(ei_region_get_x), QV_EI_SYMBOL(ei_region_get_y), QV_EI_SYMBOL(ei_region_get_width),
      QV_EI_SYMBOL(ei_region_get_height), QV_EI_SYMBOL(ei_device_keyboard_get_keymap),
      QV_EI_SYMBOL(ei_keymap_get_type), QV_EI_SYMBOL(ei_device_start_emulating),
      QV_EI_SYMBOL(ei_device_pointer_motion_absolute), QV_EI_SYMBOL(ei_device_button_button),
      QV_EI_SYMBOL(ei_device_scroll_delta), QV_EI_SYMBOL(ei_device_keyboard_key), QV_EI_SYMBOL(ei_device_frame),
   };
#undef QV_EI_SYMBOL
   const char *missing = SymbolTable_Load(library, symbols);
   if (missing != nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: %s lacks %s, input injection is off\n", EI_API_LIBRARY, missing);
      return false;
   }
   return true;
}

}  // namespace

// The first outcome is final: a failed load also completes the call_once, so later calls return
// null without trying or logging again.
const EiApi *
EiApi_Get(void)
{
   static std::once_flag once;
   static EiApi api;
   static const EiApi *loaded = nullptr;
   std::call_once(once, [] {
      // RTLD_NOW makes unresolved dependencies fail here rather than at a first call in the middle
      // of input handling; RTLD_LOCAL keeps libei's symbols out of the lookups of other libraries.
      void *library = dlopen(EI_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
         Log_Info("screenTapInput: %s not found (%s), input injection is off\n", EI_API_LIBRARY, dlerror());
         return;
      }
      if (!Fill(library, &api)) {
         dlclose(library);
         return;
      }
      // Set last, so a half-filled table is not handed out.
      loaded = &api;
   });
   // Needs no lock, because call_once orders the write above before the return of each caller.
   return loaded;
}
