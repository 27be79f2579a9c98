-- Work waiting for, or taken by, a worker (DELIVERY=queue): one row per
-- item, stored in the same transaction as its row in deliveries, so that an
-- item acknowledged is here and a repeated delivery is never queued twice.
-- Its kind says what it is (a chat message: 'message') and how a worker
-- runs it. A chat's items run one after another in arrival order (id); a
-- worker holds an item by its lease (owner and expiry), and a lease that
-- expires makes the item claimable again. Times are the database server's
-- UTC clock. The service creates this table at start when it is missing
-- (the same statement as below) and removes finished and failed rows older
-- than its redelivery window. Its account needs SELECT, INSERT, UPDATE and
-- DELETE here, and CREATE on the database for the start. A table made
-- before items had kinds gets the kind column at start (this needs ALTER
-- once; or run the ALTER TABLE below by hand):
--   ALTER TABLE message_queue ADD COLUMN kind VARBINARY(32) NOT NULL DEFAULT 'message' AFTER id
CREATE TABLE IF NOT EXISTS message_queue (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,   -- arrival order
  kind        VARBINARY(32) NOT NULL DEFAULT 'message',  -- what the item is, how it runs
  chat        VARBINARY(255) NOT NULL,                   -- the chat address, byte for byte
  message_id  VARBINARY(255) NOT NULL,                   -- the item's key in the chat (a message: the network's ID)
  event       MEDIUMBLOB NOT NULL,                       -- what it runs from (a message: its event's JSON as received)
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
