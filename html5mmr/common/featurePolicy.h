/*
 * The features that the channel offers the client, as policy sets them:
 * browser redirection when "html5mmr.bcr.enableBCR" is true, nothing else.
 */
#ifndef QV_HTML5MMR_COMMON_FEATUREPOLICY_H
#define QV_HTML5MMR_COMMON_FEATUREPOLICY_H

class MainServerChannel;

/* Resets the channel's offered features from policy and logs each. */
void SetFeaturesFromPolicy(MainServerChannel &channel);

#endif
