-- Chat messages waiting for, or taken by, a worker (DELIVERY=queue): one row
-- per message, stored in the same transaction as its row in deliveries, so
-- that a message the webhook acknowledged is here and a repeated delivery is
-- never queued twice. A chat's messages run one after another in arrival
-- order (id); a worker holds a message by its lease (owner and expiry), and
-- a lease that expires makes the message claimable again. Times are the
-- database server's UTC clock. The service creates this table at start when
-- it is missing (the same statement as below) and removes finished and
-- failed rows older than its redelivery window. Its account needs SELECT,
-- INSERT, UPDATE and DELETE here, and CREATE on the database for the start.
CREATE TABLE IF NOT EXISTS message_queue (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,   -- arrival order
  chat        VARBINARY(255) NOT NULL,                   -- the chat address, byte for byte
  message_id  VARBINARY(255) NOT NULL,                   -- the network's message ID, byte for byte
  event       MEDIUMBLOB NOT NULL,                       -- the Message event's JSON as received
  state       ENUM('queued', 'done', 'failed') NOT NULL DEFAULT 'queued',
  attempts    INT UNSIGNED NOT NULL DEFAULT 0,           -- runs that ended in a retry or failure
  received_at DATETIME(3) NOT NULL,                      -- when the webhook stored it
  ready_at    DATETIME(3) NOT NULL,                      -- not claimed before this (retry delays)
  lease_owner VARBINARY(64) NULL,                        -- the worker running it
  lease_until DATETIME(3) NULL,                          -- its lease's expiry
  finished_at DATETIME(3) NULL,                          -- when it became done or failed
  PRIMARY KEY (id),
  UNIQUE KEY message (chat, message_id),
  KEY pending (state, id),
  KEY chat_order (chat, state, id),
  KEY finished_at (finished_at)
) ENGINE=InnoDB
