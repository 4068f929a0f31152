/*
 * Builds the link's records by value and sends nothing; an error starts from the same zero-filled
 * record as other new messages, a reply from the received one.
 */
#include "screenTap/remoteMessage.h"

#include <string.h>

#include <stdio.h>

RemoteMessage
RemoteMessage_Make(RemoteCommand type)
{
   RemoteMessage message;
   // Clears the unused ranges too, which would otherwise carry leftover stack bytes to the peer.
   memset(&message, 0, sizeof message);
   message.type = type;
   return message;
}

RemoteMessage
RemoteMessage_MakeError(const char *text, int32_t code)
{
   RemoteMessage message = RemoteMessage_Make(REMOTE_ERROR);
   // Plain byte cut: the parent reads the field as bytes up to the NUL.
   snprintf(message.errorText, sizeof message.errorText, "%s", text);
   message.errorCode = code;
   return message;
}

RemoteMessage
RemoteMessage_MakeReply(const RemoteMessage &received, uint32_t status)
{
   RemoteMessage reply = received;
   reply.status = status;
   return reply;
}

RemoteAudioHeader
RemoteAudioHeader_Make(uint32_t byteCount)
{
   RemoteAudioHeader header;
   memset(&header, 0, sizeof header);
   header.type = REMOTE_AUDIO_DATA;
   header.sampleRate = REMOTE_AUDIO_RATE;
   header.bitsPerSample = REMOTE_AUDIO_BITS;
   header.containerBits = REMOTE_AUDIO_BITS;
   header.channels = REMOTE_AUDIO_CHANNELS;
   // For example, 960 bytes are 240 frames of two 16-bit samples, 5 ms at 48000 Hz.
   header.byteCount = byteCount;
   return header;
}
